#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelmar {

// Why the screen stopped, as the viewer is told.
enum class ScreenFailure {
  other = 0,
  bitrateUpdate = 1,
  timestampOrder = 2,
  encoderSilent = 3,
  channelClosed = 4,
  invalidRealtimeFrame = 5,
  sendFailed = 6,
  notDraining = 7,
  // Also: the rebuilt stream shows a display of another kind.
  desktopChanged = 8,
  // Also: recovery gave up.
  capture = 9,
  gpu = 10,
  encoderStart = 11,
  encoderOutput = 12,
  encoder = 13,
  keyFrameRequest = 14,
};

ScreenFailure encoder_failure_text(std::string_view reason);

// Keeps a screen that fails again and again from being rebuilt for ever. Peer thread only.
class ScreenRecoveryEvents {
 public:
  // Whether the failure is of a kind that a rebuild cures, and has not come too often.
  bool admit(std::string_view reason, TimePoint now, bool hadFrames);

 private:
  std::deque<TimePoint> failures_;
  std::deque<TimePoint> desktopChanges_;
  std::optional<TimePoint> encoderRestartedAt_;
};

// The time in which a lost display is waited for. Peer thread only.
class ScreenRecoveryState {
 public:
  enum class Verdict { wait, startOnDisplay, startWithoutDisplay };

  struct Sighting {
    // Empty when the display was not found.
    std::wstring device;
    // Something is about to change: the virtual display is going, or a monitor is coming up.
    bool unsettled = false;
  };

  void open(TimePoint now);
  // Waits for a display again.
  void reset();
  void clear() { *this = {}; }
  void countAttempt() { ++attempts_; }
  // The viewer has the screen back. If it fails again soon, the display is followed again.
  void markResumed(TimePoint now);

  bool isOpen(TimePoint now) const { return deadline_ && now < *deadline_; }
  bool hasExpired(TimePoint now) const { return deadline_ && now >= *deadline_; }
  bool active() const { return active_; }
  bool hasAttemptsLeft() const;

  Verdict observe(const Sighting& sighting, TimePoint now);

 private:
  std::optional<TimePoint> deadline_;
  int attempts_ = 0;
  bool active_ = false;
  std::wstring candidate_;
  std::optional<TimePoint> stableSince_;
  std::optional<TimePoint> noDisplaySince_;
};

}  // namespace pelmar
