/*
 * Chooses the video bitrate from the age of the send queue, within a limit that the settings give.
 * Encode times and viewer feedback come in between steps; automaticStep() then turns the queue's
 * age into pressure or calm and cuts, raises or keeps the rate. Public methods take the mutex, and
 * the private ones they call rely on it being held. What is measured belongs to the current
 * configuration and is cleared by configure() and reset().
 */
#include "video/send/video_rate_state.h"

#include <algorithm>

namespace pelmar {
namespace {

constexpr int kStartBitrate = 15'000'000;
constexpr int kSmallestStep = 100'000;
constexpr Milliseconds kStepInterval{250};
constexpr Milliseconds kLongestCredit{500};
constexpr Seconds kCutSpacing{1};
constexpr Milliseconds kRaiseSpacing{500};
constexpr Seconds kHoldAfterCut{3};
constexpr Seconds kReceiveRateLife{3};
constexpr Seconds kSmoothedTimeLife{2};
constexpr Seconds kShortestByteWindow{1};
constexpr Seconds kLongestByteWindow{5};
// Less than this is a still screen, which says nothing of the link.
constexpr std::int64_t kFewestMeasuredBytes = 65'536;

// Something that has not happened yet puts no limit on the next change, so an empty time counts as
// passed.
bool has_passed(Microseconds length, std::optional<TimePoint> since, TimePoint now) {
  return !since || now - *since >= length;
}

}  // namespace

void VideoRateState::SmoothedTime::add(Microseconds time, TimePoint now, double weight) {
  const Microseconds previous = recent(now);
  // Zero stands for no recent value, so a first time, or one after a gap of two seconds, is taken
  // whole. Otherwise it is blended: at weight 0.2, 20 ms after 10 ms gives 12 ms.
  value_ = previous == Microseconds{}
               ? time
               : std::chrono::round<Microseconds>(weight * time + (1 - weight) * previous);
  at_ = now;
}

Microseconds VideoRateState::SmoothedTime::recent(TimePoint now) const {
  return now - at_ < kSmoothedTimeLife ? value_ : Microseconds{};
}

void VideoRateState::configure(const VideoSettings& settings, bool keep, TimePoint now) {
  const std::scoped_lock lock(mutex_);
  // Must come before automatic_ is set below: a rate is carried over only if it was already being
  // adjusted automatically.
  keep = keep && automatic_;
  const int start = std::min(settings.bitrate, keep ? current_.bitrate : kStartBitrate);
  current_ = {settings.longEdge, settings.fps, start};
  maxBitrate_ = settings.bitrate;
  // A kept rate counts as just changed, which delays the next cut by a second. A fresh start may
  // change at once.
  changedAt_ = keep ? std::optional(now) : std::nullopt;
  if (!keep) cutAt_.reset();
  measured_ = {};
  // Lets a viewer that numbers its feedback from 1 again be heard.
  feedbackSequence_ = 0;
  automatic_ = changesAllowed_ = true;
  changesPaused_ = false;
}

// Forgets the measurements but keeps the bitrate and its limit.
void VideoRateState::reset(TimePoint now) {
  const std::scoped_lock lock(mutex_);
  measured_ = {};
  cutAt_.reset();
  changedAt_ = now;
}

void VideoRateState::setLimits(const S2Settings& settings) {
  const std::scoped_lock lock(mutex_);
  limits_ = settings;
}

void VideoRateState::setTargetBitrate(int bitrate) {
  const std::scoped_lock lock(mutex_);
  maxBitrate_ = std::clamp(bitrate, 1'000'000, 100'000'000);
  // A lower limit takes effect at once, while a higher one is reached only through later raises.
  current_.bitrate = std::min(current_.bitrate, maxBitrate_);
}

// Automatic steps leave the rate alone from here until configure() allows changes again.
void VideoRateState::freezeAt(int bitrate) {
  const std::scoped_lock lock(mutex_);
  current_.bitrate = bitrate;
  changesAllowed_ = false;
}

void VideoRateState::setBitrate(std::int64_t bitrate) {
  const std::scoped_lock lock(mutex_);
  changesPaused_ = true;
  // Clamped while still 64 bits wide, so that the narrowing cannot overflow.
  current_.bitrate = static_cast<int>(std::clamp<std::int64_t>(bitrate, 1'000'000, 100'000'000));
}

void VideoRateState::addEncoded(Microseconds encodeTime, TimePoint outputAt) {
  const std::scoped_lock lock(mutex_);
  measured_.encodeTime.add(std::clamp<Microseconds>(encodeTime, {}, Seconds(1)), outputAt, 0.2);
  measured_.encodedSinceStep = true;
}

void VideoRateState::handleAutomaticFeedback(const ViewerFeedback& feedback, TimePoint now) {
  const std::scoped_lock lock(mutex_);
  // Repeated or overtaken feedback is ignored, as its byte count would be older than the one
  // already read.
  if (feedback.sequence <= feedbackSequence_) return;
  feedbackSequence_ = feedback.sequence;
  lastFeedback_ = feedback;
  if (feedback.decodeTime.count() > 0) measured_.decodeTime.add(feedback.decodeTime, now, 0.25);
  if (feedback.videoBytes) measureReceiveRate(*feedback.videoBytes, now);
}

std::optional<ViewerFeedback> VideoRateState::lastFeedback() const {
  const std::scoped_lock lock(mutex_);
  return lastFeedback_;
}

void VideoRateState::measureReceiveRate(std::int64_t videoBytes, TimePoint now) {
  const std::optional<Reading> previous = measured_.receivedBytes;
  const bool comparable = previous && previous->at < now &&
                          now - previous->at <= kLongestByteWindow && videoBytes >= previous->value;
  // The older reading stays as the base until a second has passed. With readings at 0, 0.4 and 1.0
  // s, the rate is measured from 0 to 1.0 s.
  if (comparable && now - previous->at < kShortestByteWindow) return;

  measured_.receivedBytes = {videoBytes, now};
  // Cleared before the return below, so that a still screen or a count that went back leaves no
  // old rate behind.
  measured_.receiveRate.reset();
  if (!comparable || videoBytes - previous->value < kFewestMeasuredBytes) return;
  // The count is the viewer's and may be anything, so it is capped before it is multiplied.
  const std::int64_t bytes = std::min<std::int64_t>(videoBytes - previous->value, 1LL << 32);
  // Bytes per microsecond times 8,000,000 are bits per second: 1,250,000 bytes in one second give
  // 10,000,000. The time is not zero, because a comparable reading is earlier than now.
  const std::int64_t rate = bytes * 8'000'000 / (now - previous->at).count();
  measured_.receiveRate = {std::min<std::int64_t>(rate, kMaxVideoBitrate), now};
}

VideoSettings VideoRateState::automaticStep(TimePoint now, Microseconds queueAge) {
  const std::scoped_lock lock(mutex_);
  // Calls that come sooner than 250 ms after the last step change nothing, so the caller need not
  // keep the interval.
  if (!automatic_ || !has_passed(kStepInterval, measured_.steppedAt, now)) return current_;
  // The time since the last step is what this step adds or takes away. The first step has none,
  // and after a long gap at most 500 ms count.
  const Microseconds credit =
      std::min<Microseconds>(now - measured_.steppedAt.value_or(now), kLongestCredit);
  measured_.steppedAt = now;

  if (queueAge > Milliseconds(limits_.pressureAgeMs)) {
    measured_.calmSince.reset();
    measured_.pressure += credit;
  } else {
    // Calm works pressure off at the speed it built up: 500 ms of it is 250 ms after one calm step
    // of 250 ms. The calm period itself starts anew after a step under pressure.
    measured_.pressure = std::max(measured_.pressure - credit, Microseconds{});
    if (!measured_.calmSince) measured_.calmSince = now;
  }

  const bool mustCut = measured_.pressure >= Milliseconds(limits_.pressureDurationMs) &&
                       has_passed(kCutSpacing, changedAt_, now);
  const bool mayChange = changesAllowed_ && !changesPaused_;
  if (mayChange && mustCut) {
    cut(now);
  } else if (mayChange && mayRaise(now)) {
    // A twelfth, but at least 100,000: at 1,000,000 a twelfth would be only 83,333.
    const int step = std::max(current_.bitrate / 12, kSmallestStep);
    current_.bitrate = std::min(current_.bitrate + step, maxBitrate_);
    changedAt_ = now;
  }
  measured_.encodedSinceStep = false;
  return current_;
}

void VideoRateState::cut(TimePoint now) {
  const std::int64_t bitrate = current_.bitrate;
  std::int64_t lowered = bitrate * (100 - limits_.rateDownPercent) / 100;
  // What demonstrably arrives need not be given up, but a cut always takes something.
  if (const auto& rate = measured_.receiveRate;
      rate && rate->at <= now && now - rate->at < kReceiveRateLife) {
    // At 5,000,000 and 15 percent the plain cut gives 4,250,000. If 4,600,000 arrives, the rate
    // stops there; if 40,000,000 arrives, it still falls to 4,900,000.
    const std::int64_t smallestCut = bitrate - std::max<std::int64_t>(bitrate / 100, kSmallestStep);
    lowered = std::max(lowered, std::min(smallestCut, rate->value));
  }
  current_.bitrate = static_cast<int>(std::max<std::int64_t>(lowered, kMinVideoBitrate));
  // The next cut needs the full pressure again, as well as a second's distance.
  measured_.pressure = {};
  cutAt_ = changedAt_ = now;
}

// A calm queue means little if nothing was encoded to fill it, so a unit since the last step is
// required. The wait after a cut is longer than that after a raise, three seconds against half a
// second.
bool VideoRateState::mayRaise(TimePoint now) const {
  return measured_.encodedSinceStep && measured_.calmSince &&
         now - *measured_.calmSince >= Milliseconds(limits_.recoveryStableMs) &&
         has_passed(kHoldAfterCut, cutAt_, now) && has_passed(kRaiseSpacing, changedAt_, now);
}

VideoSettings VideoRateState::lastDecision() const {
  const std::scoped_lock lock(mutex_);
  return current_;
}

// Zero when no unit has been encoded in the last two seconds.
Microseconds VideoRateState::encodeTime(TimePoint now) const {
  const std::scoped_lock lock(mutex_);
  return measured_.encodeTime.recent(now);
}

Microseconds VideoRateState::decodeTime(TimePoint now) const {
  const std::scoped_lock lock(mutex_);
  return measured_.decodeTime.recent(now);
}

}  // namespace pelmar
