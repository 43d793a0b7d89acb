#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "protocol/data_link.h"
#include "protocol/video_packets.h"
#include "video/encode/access_unit.h"

namespace pelmar {

// A token bucket at 1.15 times the bitrate of the units' bytes, chunk headers and parity added,
// with a burst of 20 ms. Plain code; the time is passed
// in.
class SendPacer {
 public:
  // Without a bitrate the sender is not paced.
  void setRate(std::optional<std::int64_t> bitrate, TimePoint now);
  // How long the packet must wait; zero when it may go now.
  Microseconds wait(std::size_t bytes, TimePoint now);
  void spend(std::size_t bytes);
  double bytesPerSecond() const { return rate_; }

 private:
  double burst() const;

  double rate_ = 0;
  double tokens_ = 0;
  std::optional<TimePoint> refilledAt_;
};

// Splits units into chunks with parity, gives each a deadline and drops late ones, and keeps the
// units it has sent until the channel has drained them. In fallback the units go as plain slices
// on the reliable channel, without deadlines. Peer thread only.
class S2Sender {
 public:
  struct Unit {
    PelmarStreamAccessUnit unit;
    std::uint64_t id = 0;
    std::uint64_t streamEnd = 0;
    // The sent-byte count after its last chunk, once it is in flight.
    std::uint64_t sentThrough = 0;
  };
  struct Retired {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
    std::uint64_t deltaBytes = 0;
  };
  using Sent = std::function<void(const PelmarStreamAccessUnit&)>;
  using Dropped = std::function<void(const PelmarStreamAccessUnit&, std::string_view reason)>;

  static constexpr std::size_t kBufferLimit = 16'384;
  static constexpr std::size_t kMostHistory = 512;

  // A new stream under `offerID`. Keeps only what was sent on each channel.
  void reset(std::string offerID);
  // False, and the unit is gone, when it cannot be sent: empty, too large, or the counts are spent.
  bool push(PelmarStreamAccessUnit unit);
  // Returns when to pump again.
  Microseconds pump(TimePoint now, std::int64_t bitrate, DataLink& channel, const Sent& onSent,
                    const Dropped& onDropped);

  // Drops everything unsent and waits for the viewer to take the stream on the reliable channel.
  void beginFallback();
  void activateFallback();
  bool fallbackPending() const { return fallbackPending_; }
  bool fallbackActive() const { return fallbackActive_; }

  Microseconds backlogAge(TimePoint now) const;
  // Age of the oldest unit that the viewer has not reported as retired; zero when there is none.
  Microseconds historyAge(TimePoint now) const;
  // Moves every unit's time on by the length of a pause, so that the pause counts neither as a
  // unit's wait nor as the viewer's delay.
  void discountPause(Microseconds pause);
  // The viewer has retired the stream up to `retired` bytes.
  void forgetReported(std::uint64_t retired);
  void clearHistory() { history_.clear(); }
  std::size_t historySize() const { return history_.size(); }
  // Units that left for good since the last call.
  Retired takeRetired() { return std::exchange(retired_, {}); }
  SendPacer& pacer() { return pacer_; }
  bool sendFailed() const { return sendFailed_; }
  bool needKey() const { return needKey_; }
  bool idle() const { return pending_.empty() && inFlight_.empty(); }
  std::uint64_t pushedBytes() const { return pushedBytes_; }
  std::uint64_t droppedUnits() const { return droppedUnits_; }

  static Microseconds deadline(bool key, std::size_t bytes, std::int64_t bitrate);

 private:
  void retire(const PelmarStreamAccessUnit& unit);
  void retireDelivered(std::uint64_t buffered);
  std::uint64_t& sentBytes() { return fallbackActive_ ? sentFallback_ : sentS2_; }

  // Where each unit ends in the stream and when it was made, until the viewer reports it.
  struct Pushed {
    std::uint64_t streamEnd = 0;
    TimePoint at;
  };

  std::string offerID_;
  std::deque<Unit> pending_;
  std::deque<Pushed> history_;
  std::deque<Unit> inFlight_;
  S2Chunks chunks_;
  // The next chunk, or in fallback the next byte.
  std::size_t chunkIndex_ = 0;
  std::optional<TimePoint> stallStart_;
  std::uint64_t sentS2_ = 0;
  std::uint64_t sentFallback_ = 0;
  bool needKey_ = false;
  std::uint64_t unitCount_ = 0;
  std::uint64_t pushedBytes_ = 0;
  Retired retired_;
  std::uint64_t droppedUnits_ = 0;
  SendPacer pacer_;
  bool fallbackActive_ = false;
  bool fallbackPending_ = false;
  bool sendFailed_ = false;
};

}  // namespace pelmar
