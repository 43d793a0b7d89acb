/*
 * Turns the viewer's numbered foreground reports into pause and resume changes, and times how long
 * a pause may last.
 */
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

// Whether the viewer's app is in the foreground. Peer thread only.
class ViewerActivity {
 public:
  enum class Change { none = 0, toBackground = 1, toForeground = 2 };

  Change update(const Json& report, const std::string& sessionID, TimePoint now) {
    const std::uint64_t sequence = json_unsigned(report, "sequence").value_or(0);
    const auto active = json_bool(report, "active");
    // Once a pause reaches 135 seconds, even a return to the foreground is ignored. A report
    // without a sequence counts as 0 and is dropped, since lastSequence_ starts at 0.
    if (!json_string_equals(report, "sessionID", sessionID) || !active || graceEnded(now) ||
        sequence <= lastSequence_) {
      return Change::none;
    }
    // Advanced even for a repeated state, so an older report arriving late cannot undo it.
    lastSequence_ = sequence;
    if (*active != pauseRequested()) return Change::none;
    pauseRequestedAt_ = *active ? std::nullopt : std::optional(now);
    return *active ? Change::toForeground : Change::toBackground;
  }

  bool pauseRequested() const { return pauseRequestedAt_.has_value(); }
  bool graceEnded(TimePoint now) const {
    return pauseRequested() && now - *pauseRequestedAt_ >= kGrace;
  }

 private:
  static constexpr Seconds kGrace{135};

  std::uint64_t lastSequence_ = 0;
  std::optional<TimePoint> pauseRequestedAt_;
};

}  // namespace pelmar
