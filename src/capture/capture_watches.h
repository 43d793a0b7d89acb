#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/clock.h"

// The capture's decisions about time. All belong to the capture thread.
namespace pelmar {

// Lets something happen at most once in an interval.
class Throttle {
 public:
  explicit Throttle(Microseconds interval) : interval_(interval) {}

  bool pass(TimePoint now) {
    if (now < next_) return false;
    next_ = now + interval_;
    return true;
  }

 private:
  Microseconds interval_;
  TimePoint next_;
};

// When the next frame is due.
class FrameSchedule {
 public:
  void restart(TimePoint now) { deadline_ = now; }

  // A capture that is late does not catch up with a burst.
  TimePoint advance(TimePoint now, int fps, Microseconds adjustment) {
    deadline_ = std::max(now, deadline_ + adjustment + Microseconds(Seconds(1)) / fps);
    return deadline_;
  }

 private:
  TimePoint deadline_;
};

// Notices a program that has just gone full screen and of which no frames arrive.
class FullScreenWatch {
 public:
  // The foreground window if it covers the display exactly, else null.
  void observe(const void* window, TimePoint now) {
    if (std::exchange(window_, window) != window) rearm(now);
  }

  void rearm(TimePoint now) {
    armedUntil_ = window_ ? std::optional(now + kWatchedFor) : std::nullopt;
    lastFrame_ = now;
  }

  bool fires(bool newFrame, TimePoint now) {
    if (!armedUntil_) return false;
    if (!newFrame) return now - lastFrame_ >= kSilence;
    lastFrame_ = now;
    if (now >= *armedUntil_) armedUntil_.reset();
    return false;
  }

 private:
  static constexpr Seconds kWatchedFor{8};
  static constexpr Seconds kSilence{3};

  const void* window_ = nullptr;
  std::optional<TimePoint> armedUntil_;
  TimePoint lastFrame_;
};

// Notices that the viewer keeps acting while the picture stays the same.
class InputStallWatch {
 public:
  void reset(std::uint64_t inputCounter) {
    inputsAtFrame_ = inputCounter;
    firstInput_.reset();
  }

  bool fires(bool newFrame, std::uint64_t inputCounter, TimePoint now) {
    if (newFrame) reset(inputCounter);
    if (inputCounter == inputsAtFrame_) return false;
    if (!firstInput_) firstInput_ = now;
    return inputCounter - inputsAtFrame_ > 1 && now - *firstInput_ >= kSilence;
  }

 private:
  static constexpr Seconds kSilence{2};

  std::uint64_t inputsAtFrame_ = 0;
  std::optional<TimePoint> firstInput_;
};

// Notices a pulled monitor cable: a monitor that was there and is absent twice in a row.
class DetachWatch {
 public:
  // Empty when the display cannot tell.
  bool fires(std::optional<bool> present) {
    if (present.value_or(true)) {
      seen_ = seen_ || present.has_value();
      missed_ = false;
      return false;
    }
    if (!seen_ || !std::exchange(missed_, true)) return false;
    seen_ = missed_ = false;
    return true;
  }

 private:
  bool seen_ = false;
  bool missed_ = false;
};

// Whether a refusal of duplication may come from a display that is still taking up a new mode.
// DuplicateOutput's page says that after DXGI_ERROR_UNSUPPORTED "the application can wait for
// system notification of desktop switches and mode changes and then call DuplicateOutput again";
// how long a display takes, no page says. So the refusal is asked again only for a few seconds
// after this process changed a mode or the capture saw one change, and is final otherwise.
class ModeSettleWindow {
 public:
  void sawChange(TimePoint now) { seen_ = now; }

  // `programChange`: when this process last changed a display's mode, if it has.
  bool open(TimePoint now, std::optional<TimePoint> programChange) const {
    const auto recent = [&](std::optional<TimePoint> at) { return at && now - *at < kPatience; };
    return recent(seen_) || recent(programChange);
  }

 private:
  static constexpr Seconds kPatience{3};
  std::optional<TimePoint> seen_;
};

}  // namespace pelmar
