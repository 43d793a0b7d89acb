#pragma once

#include <memory>
#include <thread>

#include "api/scoped_refptr.h"
#include "capture/capture_settings.h"
#include "capture/gpu_device.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"

namespace pelmar {

// The screen as a WebRTC video source, whose frames hold a TextureFrame. One thread at a time may
// start and stop it, never the capture's own; the rest is for any thread.
class DesktopSource : public webrtc::VideoTrackSource {
 public:
  DesktopSource(std::shared_ptr<GpuDevice> device, DesktopSourceOptions options);

  // Ends a running capture first. After a fault it is up to the caller to start again.
  void Start(CaptureSettings settings);
  void Stop();

  // Changes the running capture's rate, and the next interval by up to a millisecond.
  void setFrameRate(int fps, int frameAdjustMicros = 0);

  // The viewer did something that should change the picture. Stalls are told by it.
  void countInput() { ++signals_.inputCounter; }

  bool frameDelivered() const { return signals_.frameDelivered; }
  PointerState pointerState() const { return signals_.pointerState; }

  bool is_screencast() const override { return true; }
  std::optional<bool> needs_denoising() const override { return false; }

 protected:
  ~DesktopSource() override { Stop(); }

  webrtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  const std::shared_ptr<GpuDevice> device_;
  const DesktopSourceOptions options_;
  CaptureSignals signals_;
  webrtc::VideoBroadcaster broadcaster_;
  std::jthread captureThread_;
};

webrtc::scoped_refptr<DesktopSource> make_desktop_source(std::shared_ptr<GpuDevice> device,
                                                         DesktopSourceOptions options);

}  // namespace pelmar
