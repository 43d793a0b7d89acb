#pragma once

#include <optional>

#include "capture/capture_watchdog.h"
#include "capture/frame_output.h"
#include "capture/secure_desktop_frames.h"

namespace pelmar {

// One run of DXGI desktop duplication. Capture thread only.
class DuplicationCapture {
 public:
  DuplicationCapture(const std::stop_token& stop, const CaptureJob& job, CaptureSignals& signals,
                     FrameOutput& output, CaptureWatchdog& watchdog,
                     SecureDesktopFrames& secureDesktop)
      : stop_(stop),
        job_(job),
        signals_(signals),
        output_(output),
        watchdog_(watchdog),
        secureDesktop_(secureDesktop) {}
  ~DuplicationCapture() { output_.dropCachedFrame(); }

  // Returns on a stop request. After a DuplicationChanged the other method may still work.
  void run();

 private:
  enum class Poll { newFrame, unchanged, wrongSize, tryAgain };

  HRESULT open(ComPtr<IDXGIOutput1> storedOutput);
  HRESULT duplicate(IDXGIOutput1& output);
  void reconnect();
  void showSecureDesktop();

  Poll poll();
  Poll onTimeout();
  void onAccessLost();
  [[noreturn]] void onAcquireFailure(HRESULT result) const;
  bool takeImage(IDXGIResource& resource);
  void onWrongImageSize();

  void allowTimeToRecover();
  bool frameOverdue() const;
  bool accessLostTooLong() const;
  void reportMode(const DXGI_OUTDUPL_DESC& description) const;

  const std::stop_token stop_;
  const CaptureJob& job_;
  CaptureSignals& signals_;
  FrameOutput& output_;
  CaptureWatchdog& watchdog_;
  SecureDesktopFrames& secureDesktop_;

  ComPtr<IDXGIOutputDuplication> duplication_;
  DXGI_OUTDUPL_DESC firstDescription_{};
  std::optional<DesktopRotation> rotation_;
  ComPtr<ID3D11Texture2D> latest_;
  std::optional<TimePoint> frameDeadline_;
  std::optional<TimePoint> accessLostAt_;
  // A duplication that stays silent from the start is opened anew, once.
  TimePoint reconnectDeadline_;
  bool reconnectedForSilence_ = false;
  bool sizeCheck_ = true;
  ModeSettleWindow modeSettle_;
};

}  // namespace pelmar
