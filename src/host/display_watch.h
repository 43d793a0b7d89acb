#pragma once

#include "host/screen_source.h"

namespace pelmar {

// Paces the looks at the displays: at the captured one while all is well, and for the original one
// while a substitute is captured. Peer thread only.
class DisplayWatch {
 public:
  DisplayWatch(const SessionView& session, ScreenSource& screen)
      : session_(session), screen_(screen) {}

  void watchSelected(TimePoint now) {
    if (!session_.screen.streaming || screen_.progress().recoveryCapture ||
        now < nextObservationAt_)
      return;
    nextObservationAt_ = now + kInterval;
    screen_.observeSelectedDisplay();
  }

  // Only after two sightings in a row, because a monitor that wakes up comes and goes.
  bool originalReturned(TimePoint now) {
    if (!screen_.progress().recoveryCapture || !session_.screen.streaming ||
        !session_.features.sessionModes || session_.screen.paused || session_.life.interrupted() ||
        now < nextOriginalCheckAt_) {
      return false;
    }
    nextOriginalCheckAt_ = now + kInterval;
    const auto present = screen_.observeOriginalDisplay();
    if (!present) return false;
    const bool seenBefore =
        std::exchange(originalSeen_, *present && session_.system.onOwnDesktop());
    if (!seenBefore || !originalSeen_) return false;
    nextOriginalCheckAt_ = now + kPauseAfterReturn;
    return true;
  }

  // A screen taken over from a start counts its sightings afresh.
  void forgetOriginalSighting() { originalSeen_ = false; }

 private:
  static constexpr Milliseconds kInterval{500};
  static constexpr Seconds kPauseAfterReturn{5};

  SessionView session_;
  ScreenSource& screen_;
  TimePoint nextObservationAt_;
  TimePoint nextOriginalCheckAt_;
  bool originalSeen_ = false;
};

}  // namespace pelmar
