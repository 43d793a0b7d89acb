#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelmar {

// The screen's recovery compares failure texts literally.
namespace capture_text {

inline constexpr char kNoFrames[] = "Desktop capture recovery produced no frames";
inline constexpr char kNoSurfaceAfterFit[] =
    "Desktop capture recovery produced no usable surface after display fit";
inline constexpr char kNoFirstFrameAfterFit[] =
    "Desktop capture recovery produced no first frame after display fit";
inline constexpr char kLostSurface[] = "Desktop capture recovery lost its input surface";
inline constexpr char kLostDisplay[] = "Desktop capture recovery lost the selected display";
inline constexpr char kDeviceReset[] = "Desktop capture recovery GPU device reset";
inline constexpr char kUnavailable[] = "Desktop capture recovery unavailable";
inline constexpr char kEncoderSilent[] = "GPU encoder stopped producing frames";
inline constexpr char kDesktopChanged[] = "Desktop changed; reconnect to resume";
inline constexpr char kNewGeometry[] =
    "Desktop changed; reconnect to resume with the new display geometry";
inline constexpr char kNewTexture[] =
    "Desktop changed; reconnect to resume with the new capture texture";
inline constexpr char kSecureDesktop[] =
    "Windows is locked or a secure desktop is active. Sharing ended.";

}  // namespace capture_text

// The capture has to be rebuilt. So do the errors derived from this one; the others end it.
struct DuplicationChanged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NoDesktopFrame : DuplicationChanged {
  NoDesktopFrame() : DuplicationChanged(capture_text::kNoFrames) {}
};

struct MonitorCaptureStalled : DuplicationChanged {
  MonitorCaptureStalled() : DuplicationChanged(capture_text::kNoFrames) {}
};

struct NoActiveMonitor : std::runtime_error {
  NoActiveMonitor() : std::runtime_error("No active primary monitor was found.") {}
};

// Windows Graphics Capture cannot serve the display now.
struct MonitorCaptureUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SecureDesktopActive : std::runtime_error {
  SecureDesktopActive() : std::runtime_error(capture_text::kSecureDesktop) {}
};

// The numbers go into logs.
enum class CaptureStep : std::uint32_t {
  openDuplication = 1,
  reopenDuplication = 2,
  acquireFrame = 3,
  duplicationMode = 4,
  duplicatedTexture = 5,
  captureItem = 6,
  captureSession = 7,
  startCapture = 8,
  pollFrame = 9,
  copyFrame = 10,
  firstFrameTimeout = 11,
  inputStall = 12,
  fullScreenStall = 13,
  graphicsCaptureStall = 14,
  displayUnplugged = 15,
};

// A check that failed and what it found. For diagnostics only: it never ends a capture.
struct CaptureFault {
  CaptureStep step{};
  std::uint32_t hr = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
};

// Whether rebuilding the screen may cure the failure.
bool is_capture_recovery_failure(std::string_view text);

// A capture that never got going after a display fit gets texts of its own, on which the session
// undoes the fit.
std::string display_fit_failure_text(bool afterDisplayFit, bool frameDelivered,
                                     std::string_view text);

}  // namespace pelmar
