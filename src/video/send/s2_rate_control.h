#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace pelmar {

// The round trips of the S2 pings over the last 30 s, and their minimum. Times are seconds on the
// monotonic clock. Peer thread only.
class RoundTripWindow {
 public:
  static constexpr double kLongestRoundTrip = 30;
  static constexpr double kKeptFor = 30;
  static constexpr std::size_t kMostEntries = 128;

  // A sample that is not `clean` waited behind video, so it is kept only when it lowers the
  // minimum or there is none.
  void sample(double rtt, double now, bool clean);
  std::optional<double> minimum(double now) const;
  // As of the last sample.
  std::optional<double> cachedMinimum() const { return minimum_; }
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double at = 0;
    double rtt = 0;
  };

  void forgetStale(double now);

  std::deque<Entry> entries_;
  std::optional<double> minimum_;
};

// What the S2 rate controller looks at in one step.
struct S2Conditions {
  // Age of the oldest unit that the sender has not yet seen drained.
  double backlog = 0;
  // Age of the oldest unit that the viewer has not yet reported.
  double historyAge = 0;
  std::uint64_t undeliveredBytes = 0;
  std::optional<double> minRtt;
  // Since the viewer's "received" last grew; infinite when it never did.
  double sinceProgress = std::numeric_limits<double>::infinity();
  // The receive rate in bits a second, when it was measured lately.
  std::optional<double> measuredRate;
  // The viewer's last "received": a cut may follow another only once it has grown.
  std::uint64_t feedbackCounter = 0;
};

// The S2 bitrate: it falls when units queue up between the host and the viewer, and climbs while
// the viewer receives nearly what is sent and nothing waits. Plain code with the time passed in,
// in seconds. Peer thread only.
class S2RateControl {
 public:
  static constexpr std::int64_t kMinBitrate = 3'000'000;
  static constexpr std::int64_t kMaxBitrate = 20'000'000;
  static constexpr std::int64_t kStartBitrate = 10'000'000;

  void reset(std::int64_t configuredBitrate);
  // The viewer chose another bitrate for the stream that runs. With `restart` the controller
  // starts again as for a new stream.
  void retarget(std::int64_t configuredBitrate, bool restart);
  // The route changed: what was learnt about the old one is forgotten.
  void restartOnNewRoute(double now);
  // Moves the controller's times on by a pause in seconds, which must not read as a stall.
  void discountPause(double pause);
  // Returns whether the bitrate changed.
  bool step(double now, const S2Conditions& conditions);

  std::int64_t bitrate() const { return bitrate_; }
  std::int64_t maxBitrate() const { return maxBitrate_; }
  bool holding() const { return hold_; }

 private:
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

  std::int64_t bitrate_ = kStartBitrate;
  std::int64_t maxBitrate_ = kStartBitrate;
  double lastStep_ = kNever;
  double lastChange_ = kNever;
  std::optional<double> riseSince_;
  std::optional<double> pressureSince_;
  // The feedback counter at the last cut.
  std::optional<std::uint64_t> cutAtFeedback_;
  bool hold_ = false;
};

}  // namespace pelmar
