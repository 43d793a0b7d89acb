#pragma once

#include <algorithm>
#include <optional>

#include "base/clock.h"

namespace pelmar {

// The clocks of an established session: how long a dropped connection, or a silent file viewer, is
// waited for. Peer thread only.
class SessionLimits {
 public:
  void markPresent(TimePoint now) { presentAt_ = now; }
  // Only the part of the pause that came after the last sign of life.
  void discountPause(TimePoint pausedAt, TimePoint now) {
    if (presentAt_) *presentAt_ += now - std::max(*presentAt_, pausedAt);
  }
  bool presenceExpired(TimePoint now) const {
    return presentAt_ && now - *presentAt_ >= kPresenceLimit;
  }

  void markInterrupted(TimePoint now) {
    windowOpenedAt_ = now;
    restarted_ = false;
  }
  // The network may have been unusable only because the viewer's app was asleep.
  void markViewerBack(TimePoint now) { windowOpenedAt_ = now; }

  // One ICE restart is made for each interruption, and it gets the whole window.
  bool restartIsDue(TimePoint now) const {
    return !restarted_ && now - windowOpenedAt_ >= kRestartDelay;
  }
  void markRestarted(TimePoint now) {
    windowOpenedAt_ = now;
    restarted_ = true;
  }
  bool reconnectionExpired(TimePoint now) const {
    return now - windowOpenedAt_ >= kReconnectionWindow;
  }

 private:
  static constexpr Seconds kPresenceLimit{15};
  static constexpr Seconds kRestartDelay{1};
  static constexpr Seconds kReconnectionWindow{8};

  std::optional<TimePoint> presentAt_;
  TimePoint windowOpenedAt_;
  bool restarted_ = false;
};

}  // namespace pelmar
