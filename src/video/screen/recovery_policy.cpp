/*
 * Sorts failure texts into codes for the viewer, limits how often a failure may lead to a rebuild,
 * and times the wait for a lost display. The three parts share no state. The rebuild limit works
 * on sliding one-minute lists, while the wait combines a deadline, an attempt count and two timers
 * that each look at the displays either continues or restarts.
 */
#include "video/screen/recovery_policy.h"

#include "capture/capture_errors.h"

namespace pelmar {
namespace {

constexpr Seconds kFailureMemory{60};
constexpr std::size_t kMaxFailures = 2;
constexpr std::size_t kMaxDesktopChanges = 8;

constexpr Seconds kFollowingWindow{150};
constexpr Seconds kWindowAfterResume{45};
constexpr int kMaxAttempts = 4;
constexpr Milliseconds kStableAfter{1500};
constexpr Seconds kGoneAfter{12};

struct FailureRule {
  std::string_view text;
  ScreenFailure code;
  bool isPrefix = false;
};

// The first match wins, so exact texts must stand before a prefix that covers them: "Hardware
// encoder changed the negotiated video format" also starts with "Hardware encode" and would
// otherwise be reported as `encoder`.
constexpr FailureRule kFailureRules[] = {
    {"Adaptive hardware bitrate update failed", ScreenFailure::bitrateUpdate},
    {"HEVC encoder output timestamp reordered", ScreenFailure::timestampOrder},
    {capture_text::kEncoderSilent, ScreenFailure::encoderSilent},
    {"Video channel closed", ScreenFailure::channelClosed},
    {"Invalid realtime video frame", ScreenFailure::invalidRealtimeFrame},
    {"Invalid realtime video sequence", ScreenFailure::invalidRealtimeFrame},
    {"Video transport send failed", ScreenFailure::sendFailed},
    {"General mode video send failed", ScreenFailure::sendFailed},
    {"Video transport stopped draining", ScreenFailure::notDraining},
    {capture_text::kDesktopChanged, ScreenFailure::desktopChanged, true},
    {"Acquire desktop", ScreenFailure::capture, true},
    {"Desktop capture", ScreenFailure::capture, true},
    {"Display capture produced no frames", ScreenFailure::capture, true},
    {"GPU", ScreenFailure::gpu, true},
    {"Hardware video output is not Annex B", ScreenFailure::encoderOutput},
    {"Video IDR missing parameter sets", ScreenFailure::encoderOutput},
    {"Hardware encoder changed the negotiated video format", ScreenFailure::encoderOutput},
    {"Hardware encode", ScreenFailure::encoder, true},
    {"Encoder lost frame timestamp", ScreenFailure::encoder, true},
    {"Request video keyframe", ScreenFailure::keyFrameRequest, true},
};

}  // namespace

ScreenFailure encoder_failure_text(std::string_view reason) {
  for (const FailureRule& rule : kFailureRules) {
    if (rule.isPrefix ? reason.starts_with(rule.text) : reason == rule.text) return rule.code;
  }
  return ScreenFailure::other;
}

// A refused failure is not recorded, so a steady stream of failures does not lengthen the block:
// after failures at 0 s and 1 s, the next is admitted at 60 s.
bool ScreenRecoveryEvents::admit(std::string_view reason, TimePoint now, bool hadFrames) {
  const bool desktopChanged = reason.starts_with(capture_text::kDesktopChanged);
  const bool encoderSilent = reason == capture_text::kEncoderSilent;
  if (!desktopChanged && !encoderSilent && !reason.starts_with("Desktop capture recovery")) {
    return false;
  }
  // A user who tries one mode after another has done nothing wrong.
  const bool harmless = desktopChanged && hadFrames;
  // A desktop change before any frame arrived counts as a real failure, with the smaller limit.
  std::deque<TimePoint>& recent = harmless ? desktopChanges_ : failures_;
  while (!recent.empty() && now - recent.front() >= kFailureMemory) recent.pop_front();
  if (recent.size() >= (harmless ? kMaxDesktopChanges : kMaxFailures)) return false;
  // A silent encoder must pass both limits: room among the failures, and no other such restart in
  // the last minute.
  if (encoderSilent) {
    if (encoderRestartedAt_ && now - *encoderRestartedAt_ < kFailureMemory) return false;
    encoderRestartedAt_ = now;
  }
  recent.push_back(now);
  return true;
}

void ScreenRecoveryState::open(TimePoint now) {
  deadline_ = now + kFollowingWindow;
  reset();
}

// Leaves the deadline and the attempts alone, so waiting again does not buy more time.
void ScreenRecoveryState::reset() {
  active_ = true;
  candidate_.clear();
  stableSince_.reset();
  noDisplaySince_.reset();
}

// Attempts are kept as well, so a screen that keeps failing soon after it resumes still runs out
// of them.
void ScreenRecoveryState::markResumed(TimePoint now) {
  active_ = false;
  deadline_ = now + kWindowAfterResume;
}

bool ScreenRecoveryState::hasAttemptsLeft() const { return attempts_ < kMaxAttempts; }

// Judges the display alone; the deadline and the attempts are for the caller to check.
ScreenRecoveryState::Verdict ScreenRecoveryState::observe(const Sighting& sighting, TimePoint now) {
  const bool found = !sighting.device.empty();
  if (found || sighting.unsettled) noDisplaySince_.reset();
  // Another device name starts the 1.5 s afresh, so two displays that alternate never count as
  // stable.
  if (!found || sighting.unsettled || sighting.device != candidate_) stableSince_.reset();
  candidate_ = sighting.device;
  if (sighting.unsettled) return Verdict::wait;

  // The first look of a run only sets the start time and therefore gives `wait`.
  std::optional<TimePoint>& since = found ? stableSince_ : noDisplaySince_;
  if (!since) since = now;
  if (found) return now - *since >= kStableAfter ? Verdict::startOnDisplay : Verdict::wait;
  return now - *since >= kGoneAfter ? Verdict::startWithoutDisplay : Verdict::wait;
}

}  // namespace pelmar
