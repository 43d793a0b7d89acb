#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "video/send/s2_rate_control.h"
#include "video/send/s2_sender.h"

namespace pelmar {

// What the S2 viewer reports and what the host measures of it: the bytes retired and received,
// the receive rate, and the round trips of the pings, on one route. The viewer's numbers are
// outside input and are taken only when they fit what was sent. Peer thread only; the time is
// passed in.
class S2Reports {
 public:
  static constexpr std::size_t kMostPings = 32;

  // For a new stream.
  void reset();

  // Ping

  bool pingDue(TimePoint now) const { return !lastPingAt_ || now - *lastPingAt_ >= Seconds(1); }
  // Returns the sequence of the new ping.
  std::uint64_t ping(TimePoint now);
  // A sequence of its own for a message that is not a ping.
  std::uint64_t takeSequence() { return ++pingCounter_; }
  // False for a pong of no remembered ping.
  bool takePong(std::uint64_t sequence, TimePoint now, const S2Sender& sender);

  // Feedback

  // False, and nothing changes, when the numbers do not fit the stream.
  bool takeFeedback(std::uint64_t retired, std::uint64_t received, TimePoint now, S2Sender& sender);
  // The viewer has taken the stream on the reliable channel from `pushedBytes` on.
  void afterFallback(TimePoint now, std::uint64_t pushedBytes);

  // After a pause: the times of the pings and of the viewer's progress move on by its length, and
  // what was measured of the receive rate and the round trips before it is forgotten.
  void discountPause(Microseconds pause);

  // A selected route of the connection. Returns whether it replaced another.
  bool takeRoute(const std::string& route);

  // What the rate controller is given.
  S2Conditions conditions(TimePoint now, const S2Sender& sender) const;
  std::optional<double> minRtt(TimePoint now) const;
  // Bits a second, when measured at most 2 s ago.
  std::optional<double> receiveRate(TimePoint now) const;

  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t received() const { return received_; }
  std::size_t pings() const { return pings_.size(); }

 private:
  struct Measurement {
    TimePoint start;
    std::uint64_t receivedAtStart = 0;
    std::optional<double> rate;
    TimePoint measuredAt;
  };

  void measure(std::uint64_t received, TimePoint now);

  std::uint64_t delivered_ = 0;
  std::uint64_t received_ = 0;
  std::optional<TimePoint> receivedGrewAt_;
  std::optional<Measurement> measurement_;
  std::uint64_t pingCounter_ = 0;
  std::map<std::uint64_t, TimePoint> pings_;
  std::optional<TimePoint> lastPingAt_;
  RoundTripWindow roundTrips_;
  std::optional<std::string> route_;
};

// Seconds on the monotonic clock, as the S2 controller counts them.
inline double seconds_of(TimePoint time) {
  return static_cast<double>(time.time_since_epoch().count()) / 1e6;
}
inline double seconds_of(Microseconds time) { return static_cast<double>(time.count()) / 1e6; }

}  // namespace pelmar
