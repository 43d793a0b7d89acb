#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "api/scoped_refptr.h"
#include "capture/capture_watches.h"
#include "capture/desktop_capture.h"
#include "capture/desktop_rotation.h"
#include "capture/sleeper.h"

namespace webrtc {
class VideoFrameBuffer;
}

namespace pelmar {

// Turns captured textures into video frames at a steady rate. Capture thread only.
class FrameOutput {
 public:
  FrameOutput(const std::stop_token& stop, const CaptureJob& job, CaptureSignals& signals);
  ~FrameOutput();

  // An unchanged picture goes out as the same buffer again. Without a pass nothing is copied:
  // `texture` is exchanged for a spare one. A frame is dropped while consumers hold the whole pool.
  void deliver(ComPtr<ID3D11Texture2D>& texture, bool isNew, const DesktopRotation* pass);

  // Leaves the texture to the caller and remembers nothing.
  void deliverCopy(ID3D11Texture2D& texture, const DesktopRotation* pass);

  void dropCachedFrame();

  // Waits until the next frame is due.
  void pace();
  void restartPacing() { schedule_.restart(monotonic_now()); }

  // Ends early on a stop request.
  void sleepFor(Microseconds duration) const { sleeper_.sleepFor(duration); }

 private:
  using Buffer = webrtc::scoped_refptr<webrtc::VideoFrameBuffer>;

  // Shared with the frame that holds its texture, which may outlive the capture.
  struct Slot {
    ComPtr<ID3D11Texture2D> texture;
    std::atomic<bool> inUse = false;
  };

  static constexpr std::size_t kPoolSize = 4;

  std::shared_ptr<Slot> claimSlot();
  void draw(ID3D11Texture2D& texture, const DesktopRotation* pass, Slot& slot) const;
  Buffer wrap(const std::shared_ptr<Slot>& slot) const;
  void send(const Buffer& buffer);

  const std::stop_token stop_;
  const CaptureJob& job_;
  CaptureSignals& signals_;
  const Sleeper sleeper_;
  std::array<std::shared_ptr<Slot>, kPoolSize> pool_;
  Buffer cachedFrame_;
  FrameSchedule schedule_;
};

}  // namespace pelmar
