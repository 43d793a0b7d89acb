/*
 * Turns the viewer's feedback and the answers to pings into the conditions that S2RateControl
 * steps on. Feedback moves the delivered and received counts, lets the sender forget what was
 * reported and feeds the rate measurement. Pongs feed the round trip window, marked clean or not
 * by how much the sender has waiting. conditions() joins both with the sender's own ages.
 */
#include "video/send/s2_reports.h"

#include <limits>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A pong counts as clean when it did not wait behind video.
constexpr double kCleanBacklog = 0.07;
constexpr double kCleanQueue = 0.16;
constexpr Microseconds kShortestMeasurement = 500ms;
constexpr Microseconds kLongestMeasurement = 5s;
constexpr Microseconds kRateLifetime = 2s;

}  // namespace

void S2Reports::reset() {
  // The route and its round trips belong to the connection, which outlives the stream. The ping
  // numbers go on, so that a late answer to an old ping is not taken for a new one.
  delivered_ = received_ = 0;
  receivedGrewAt_.reset();
  measurement_.reset();
}

void S2Reports::discountPause(Microseconds pause) {
  if (pause <= Microseconds{}) return;
  // Moving the send times on keeps the pause out of a round trip whose answer comes after it.
  for (auto& [sequence, sentAt] : pings_) sentAt += pause;
  if (lastPingAt_) *lastPingAt_ += pause;
  if (receivedGrewAt_) *receivedGrewAt_ += pause;
  measurement_.reset();
  roundTrips_.clear();
}

std::uint64_t S2Reports::ping(TimePoint now) {
  lastPingAt_ = now;
  pings_[++pingCounter_] = now;
  while (pings_.size() > kMostPings) pings_.erase(pings_.begin());
  return pingCounter_;
}

bool S2Reports::takePong(std::uint64_t sequence, TimePoint now, const S2Sender& sender) {
  const auto found = pings_.find(sequence);
  if (found == pings_.end()) return false;
  const double rtt = seconds_of(now - found->second);
  pings_.erase(found);
  // With a minimum of 0.04 s the oldest unreported unit may be up to 0.2 s old. Before there is a
  // minimum, the sample's own round trip stands in for it.
  const double ref = roundTrips_.cachedMinimum().value_or(rtt);
  const bool clean = seconds_of(sender.backlogAge(now)) < kCleanBacklog &&
                     (delivered_ >= sender.pushedBytes() ||
                      seconds_of(sender.historyAge(now)) <= ref + kCleanQueue);
  roundTrips_.sample(rtt, seconds_of(now), clean);
  return true;
}

bool S2Reports::takeFeedback(std::uint64_t retired, std::uint64_t received, TimePoint now,
                             S2Sender& sender) {
  if (retired < delivered_ || retired > sender.pushedBytes() || received < received_ ||
      received > retired) {
    return false;
  }
  delivered_ = retired;
  // A report that repeats the old count is accepted but is no progress, so sinceProgress goes on
  // growing.
  if (received > received_) receivedGrewAt_ = now;
  received_ = received;
  sender.forgetReported(retired);
  measure(received, now);
  return true;
}

void S2Reports::measure(std::uint64_t received, TimePoint now) {
  if (!measurement_ || now < measurement_->start ||
      now - measurement_->start > kLongestMeasurement) {
    measurement_ = Measurement{.start = now, .receivedAtStart = received};
    return;
  }
  const Microseconds elapsed = now - measurement_->start;
  // Returning here leaves the start as it is, so reports 100 ms apart still add up to a
  // measurement after 500 ms.
  if (elapsed < kShortestMeasurement) return;
  // In floating point: the viewer's count may be anything that fits what was pushed.
  const double rate =
      static_cast<double>(received - measurement_->receivedAtStart) * 8 / seconds_of(elapsed);
  // The end of this measurement is the start of the next, and its rate can still be read
  // meanwhile.
  measurement_ =
      Measurement{.start = now, .receivedAtStart = received, .rate = rate, .measuredAt = now};
}

void S2Reports::afterFallback(TimePoint now, std::uint64_t pushedBytes) {
  delivered_ = pushedBytes;
  measurement_ = Measurement{.start = now, .receivedAtStart = received_};
  // Until received grows again sinceProgress is infinite, so the controller neither raises the
  // bitrate nor uses the measured rate for a cut.
  receivedGrewAt_.reset();
}

bool S2Reports::takeRoute(const std::string& route) {
  if (route.empty() || route_ == route) return false;
  const bool replaced = route_.has_value();
  route_ = route;
  roundTrips_.clear();
  // Pings sent before the first route was known may still be answered, but those sent over a
  // replaced route would measure the old path.
  if (replaced) pings_.clear();
  return replaced;
}

std::optional<double> S2Reports::minRtt(TimePoint now) const {
  return roundTrips_.minimum(seconds_of(now));
}

std::optional<double> S2Reports::receiveRate(TimePoint now) const {
  if (!measurement_ || !measurement_->rate || now - measurement_->measuredAt > kRateLifetime) {
    return std::nullopt;
  }
  return measurement_->rate;
}

S2Conditions S2Reports::conditions(TimePoint now, const S2Sender& sender) const {
  // Delivered is capped at what was pushed, because the unsigned difference would otherwise wrap
  // to a huge number.
  return {.backlog = seconds_of(sender.backlogAge(now)),
          .historyAge = seconds_of(sender.historyAge(now)),
          .undeliveredBytes = sender.pushedBytes() - std::min(delivered_, sender.pushedBytes()),
          .minRtt = minRtt(now),
          .sinceProgress = receivedGrewAt_ ? seconds_of(now - *receivedGrewAt_)
                                           : std::numeric_limits<double>::infinity(),
          .measuredRate = receiveRate(now),
          .feedbackCounter = received_};
}

}  // namespace pelmar
