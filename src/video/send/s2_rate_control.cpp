/*
 * Chooses the bitrate for the S2 path from how long units wait and how much the viewer receives,
 * and keeps the recent round trips that tell a queue from plain distance. Each step looks first
 * for pressure that has lasted, which cuts the rate, and then for calm that has lasted, which
 * raises it. A cut sets a hold that blocks the next one until the viewer reports progress or the
 * link has been calm for a while. All times are passed in as seconds.
 */
#include "video/send/s2_rate_control.h"

#include <algorithm>
#include <cmath>

namespace pelmar {
namespace {

constexpr double kStepInterval = 0.1;
constexpr double kPressureBacklog = 0.16;
constexpr double kPressureQueue = 0.16;
constexpr std::uint64_t kPressureBytes = 16'384;
constexpr double kPressureBeforeCut = 0.25;
constexpr double kShortestCutSpacing = 0.8;
constexpr double kCut = 0.8;
constexpr double kBelowReceived = 0.9;
constexpr double kLowestMeasuredRate = 500'000;
constexpr double kCalmBacklog = 0.07;
constexpr double kCalmQueue = 0.09;
constexpr double kReceivedShare = 0.6;
constexpr double kHoldReleasedAfter = 0.5;
constexpr double kRiseAfter = 1;
constexpr double kRiseSpacing = 1.5;
constexpr std::int64_t kSmallestRise = 200'000;
// Delay that the queue adds beyond the shortest round trip before it counts.
constexpr double kQueueSlack = 0.1;

bool usable(std::optional<double> rtt) { return rtt && std::isfinite(*rtt) && *rtt >= 0; }

}  // namespace

void RoundTripWindow::forgetStale(double now) {
  std::erase_if(entries_,
                [now](const Entry& entry) { return entry.at > now || now - entry.at > kKeptFor; });
}

void RoundTripWindow::sample(double rtt, double now, bool clean) {
  if (!std::isfinite(rtt) || !std::isfinite(now) || rtt < 0 || rtt > kLongestRoundTrip) return;
  forgetStale(now);
  // With no minimum yet, even a sample that waited is the best there is: a link that is full from
  // the start would otherwise never get one, and the controller could neither cut twice nor rise.
  const std::optional<double> current = minimum(now);
  if (!clean && current && rtt >= *current) return;
  entries_.push_back({now, rtt});
  while (entries_.size() > kMostEntries) entries_.pop_front();
  minimum_ = minimum(now);
}

std::optional<double> RoundTripWindow::minimum(double now) const {
  std::optional<double> lowest;
  for (const Entry& entry : entries_) {
    // Entries may be out of date here, because only sample() erases them and time may have passed
    // since.
    if (entry.at > now || now - entry.at > kKeptFor) continue;
    if (!lowest || entry.rtt < *lowest) lowest = entry.rtt;
  }
  return lowest;
}

void RoundTripWindow::clear() {
  entries_.clear();
  minimum_.reset();
}

void S2RateControl::reset(std::int64_t configuredBitrate) {
  *this = {};
  maxBitrate_ = std::clamp(configuredBitrate, kMinBitrate, kMaxBitrate);
  bitrate_ = std::min(maxBitrate_, kStartBitrate);
}

void S2RateControl::retarget(std::int64_t configuredBitrate, bool restart) {
  if (restart) return reset(configuredBitrate);
  maxBitrate_ = std::clamp(configuredBitrate, kMinBitrate, kMaxBitrate);
  // A lower maximum takes effect at once, while a higher one leaves the bitrate where it is for
  // step() to climb.
  bitrate_ = std::min(bitrate_, maxBitrate_);
}

void S2RateControl::discountPause(double pause) {
  if (pause <= 0) return;
  for (std::optional<double>* since : {&riseSince_, &pressureSince_}) {
    if (*since) **since += pause;
  }
  // Never stays never.
  lastStep_ += pause;
  lastChange_ += pause;
}

void S2RateControl::restartOnNewRoute(double now) {
  riseSince_.reset();
  pressureSince_.reset();
  cutAtFeedback_.reset();
  hold_ = false;
  lastStep_ = kNever;
  // The bitrate itself stays. Counting the new route as a change holds off a cut for at least 0.8
  // s and a rise for 1.5 s.
  lastChange_ = now;
}

bool S2RateControl::step(double now, const S2Conditions& in) {
  if (!std::isfinite(now) || now - lastStep_ < kStepInterval) return false;
  lastStep_ = now;
  const bool known = usable(in.minRtt);
  const double rtt = known ? *in.minRtt : 0;
  // Progress stays fresh for three round trips but at least 1 s: a round trip of 0.04 s gives 1 s,
  // one of 0.5 s gives 1.5 s.
  const bool fresh = known && in.sinceProgress >= 0 && in.sinceProgress <= std::max(3 * rtt, 1.0);
  // The zero stands first so that a NaN age gives zero: std::max returns its first argument when
  // the comparison fails.
  const double queueExcess = known ? std::max(0.0, in.historyAge - rtt - kQueueSlack) : 0;
  const double measured =
      in.measuredRate && std::isfinite(*in.measuredRate) ? *in.measuredRate : -1;

  const bool pressure =
      in.backlog > kPressureBacklog ||
      (fresh && in.undeliveredBytes > kPressureBytes && queueExcess > kPressureQueue);
  if (!pressure) {
    pressureSince_.reset();
  } else if (!pressureSince_) {
    pressureSince_ = now;
  }

  const std::int64_t before = bitrate_;
  // A cut waits for the viewer's next report before it may follow another, so that one queue is
  // not punished twice.
  const bool mayCutAgain =
      !hold_ || (fresh && cutAtFeedback_ && *cutAtFeedback_ < in.feedbackCounter);
  // A round trip of 0.04 s spaces the cuts 0.8 s apart and one of 1 s spaces them 1.7 s apart, so
  // that the last change can show its effect.
  if (pressureSince_ && now - *pressureSince_ >= kPressureBeforeCut && mayCutAgain &&
      now - lastChange_ >= std::max(1.5 * rtt + 0.2, kShortestCutSpacing)) {
    double next = kCut * static_cast<double>(bitrate_);
    if (fresh && measured >= kLowestMeasuredRate) next = std::min(next, kBelowReceived * measured);
    bitrate_ = std::clamp(static_cast<std::int64_t>(next), kMinBitrate, maxBitrate_);
    pressureSince_.reset();
    riseSince_.reset();
    cutAtFeedback_ = in.feedbackCounter;
    hold_ = true;
  }

  if (fresh && in.backlog < kCalmBacklog && queueExcess < kCalmQueue &&
      measured >= kReceivedShare * static_cast<double>(bitrate_)) {
    if (!riseSince_) riseSince_ = now;
    if (now - *riseSince_ >= kHoldReleasedAfter) hold_ = false;
    if (now - *riseSince_ >= kRiseAfter && now - lastChange_ >= kRiseSpacing) {
      // riseSince_ outlasts a rise, so in lasting calm the next one waits only for the 1.5 s
      // spacing: 8,000,000 goes to 8,960,000 and then to 10,035,200.
      bitrate_ = std::min(bitrate_ + std::max(bitrate_ * 12 / 100, kSmallestRise), maxBitrate_);
    }
  } else {
    riseSince_.reset();
  }
  // A cut at the lowest bitrate still sets the hold but changes nothing, so it is not reported and
  // lastChange_ keeps its time.
  if (bitrate_ == before) return false;
  lastChange_ = now;
  return true;
}

}  // namespace pelmar
