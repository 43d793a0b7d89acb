#pragma once

#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

// Holds back the one display request that arrives too soon after a display change, until the
// display has settled. Peer thread only.
class DisplayRequestSlot {
 public:
  static constexpr Microseconds kSpacing{500'000};

  void noteChange(TimePoint now) { lastChange_ = now; }

  // How long a request that arrives now must wait; empty when it may run at once.
  std::optional<Microseconds> delay(TimePoint now) const {
    if (!lastChange_ || now - *lastChange_ >= kSpacing) return std::nullopt;
    // Whole milliseconds, rounded up.
    return std::chrono::ceil<Milliseconds>(*lastChange_ + kSpacing - now);
  }

  // Keeps the request in place of any other. True when a replay must be scheduled.
  bool hold(Json request) {
    held_ = std::move(request);
    return !std::exchange(replayScheduled_, true);
  }
  // For the replay: the request that waits, if any.
  Json replay() {
    replayScheduled_ = false;
    return std::exchange(held_, nullptr);
  }
  // A newer request passed the gates: the one that waits is answered as superseded.
  Json supersede() { return std::exchange(held_, nullptr); }

 private:
  std::optional<TimePoint> lastChange_;
  Json held_;
  bool replayScheduled_ = false;
};

}  // namespace pelmar
