#pragma once

#include "capture/capture_watches.h"
#include "capture/desktop_capture.h"

namespace pelmar {

// Feeds the watches with what Windows shows, for both capture methods. Capture thread only.
class CaptureWatchdog {
 public:
  CaptureWatchdog(const CaptureJob& job, const CaptureSignals& signals)
      : job_(job), signals_(signals) {}

  void resetInputStallWatch() { inputStall_.reset(signals_.inputCounter); }
  void rearmFullScreenWatch() { fullScreen_.rearm(monotonic_now()); }

  // For Windows Graphics Capture. It composes full-screen windows too, so their silence means a
  // still picture; it counts only where duplication can take over again.
  bool stalled(bool newFrame, bool fullScreenCounts) {
    const bool fullScreen = fullScreenStalled(newFrame);
    return (fullScreenCounts && fullScreen) || inputStalled(newFrame);
  }

  // For duplication. The first stall throws NoDesktopFrame, so that the other method gets its turn.
  // After that only a full-screen stall counts, and throws DuplicationChanged.
  void checkDuplicationStall(bool newFrame);
  void disarmStallFallback() { stallFallback_ = StallFallback::disarmed; }
  bool stallFallbackUsed() const { return stallFallback_ == StallFallback::used; }

  // Throws, which ends the capture, when the virtual display is to take the monitor's place.
  bool displayDetached();

 private:
  enum class StallFallback { armed, disarmed, used };

  bool fullScreenStalled(bool newFrame);
  bool inputStalled(bool newFrame);

  const CaptureJob& job_;
  const CaptureSignals& signals_;
  Throttle foregroundChecks_{Milliseconds(250)};
  Throttle monitorChecks_{Milliseconds(500)};
  FullScreenWatch fullScreen_;
  InputStallWatch inputStall_;
  DetachWatch detach_;
  StallFallback stallFallback_ = StallFallback::armed;
};

}  // namespace pelmar
