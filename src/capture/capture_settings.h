#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_policy.h"

namespace webrtc {
class VideoFrame;
}

namespace pelmar {

enum class PointerState : std::int32_t {
  unknown = 0,
  // Visible, and not in the picture: the viewer draws it.
  separate = 1,
  hiddenOrInPicture = 2,
};

// What a session and its running capture tell each other. Any thread.
struct CaptureSignals {
  std::atomic<bool> frameDelivered = false;
  std::atomic<PointerState> pointerState = PointerState::unknown;
  // Takes the place of the start rate unless it is 0.
  std::atomic<std::int32_t> fpsOverride = 0;
  // Changes the next frame interval alone.
  std::atomic<std::int32_t> frameAdjustMicros = 0;
  // The viewer's key presses, scrolls, texts and clicks so far.
  std::atomic<std::uint64_t> inputCounter = 0;
};

// Pictures for the times when the desktop cannot be captured. Called on the capture thread.
class SecureDesktopSource {
 public:
  // Top-down BGRA rows, readable until the next call.
  struct Frame {
    const void* pixels = nullptr;
    std::uint32_t strideBytes = 0;
  };

  virtual ~SecureDesktopSource() = default;

  // Whether the lock-screen enrollment prompt is to be shown in place of the desktop.
  virtual bool promptVisible() = 0;
  // Whether the desktop agent may and can read the secure desktop.
  virtual bool agentAvailable() = 0;
  // The prompt while it is visible, else the agent's capture, in the size of `rect`.
  virtual std::optional<Frame> secure_desktop_frame(const RECT& rect) = 0;
};

// What holds for every capture of a source.
struct DesktopSourceOptions {
  // Try Windows Graphics Capture before duplication.
  bool preferGraphicsCapture = false;
  // End the capture when the last monitor is unplugged and a virtual display can take over.
  bool virtualDisplayFallback = false;
  // Without one, a secure desktop ends the capture.
  std::shared_ptr<SecureDesktopSource> secureDesktop;
};

// What holds for one capture. The functions are called on the capture thread.
struct CaptureSettings {
  // Called at most once, when the capture ends on an error.
  std::function<void(std::string)> onFault;
  int fps = 60;
  // When set, frames go here and not to the track's sinks.
  std::function<void(const webrtc::VideoFrame&)> onFrame;
  // The session has just changed the display's mode, so a wrong size is waited out.
  bool afterDisplayFit = false;
  // While it answers true, the next frame is held back for a little.
  std::function<bool()> encoderStalled;
  SessionRaster raster;
  // Deliver 10-bit PQ textures.
  bool outputPQ = false;
};

}  // namespace pelmar
