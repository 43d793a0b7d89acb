/*
 * Queues encoded units and sends them in paced packets, as chunks on the S2 path or as slices
 * after a fallback. push() notes where a unit ends in the stream; pump() sends what the pacer and
 * the channel's buffer allow and returns how long to wait. With its last packet a unit moves from
 * pending_ to inFlight_, and it is retired once the buffer has drained past it, while history_
 * serves the viewer's reports. Between beginFallback() and activateFallback() pump() sends
 * nothing.
 */
#include "video/send/s2_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/video_packets.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr Microseconds kIdle = 10ms;
constexpr Microseconds kRefused = 20ms;
constexpr Microseconds kShortestWait = 1ms;
constexpr Microseconds kLongestWait = 20ms;
constexpr Microseconds kStallLimit = 250ms;
constexpr double kSmallestWait = 0.0001;
constexpr std::int64_t kLowestRate = 500'000;
constexpr std::int64_t kHighestRate = 30'000'000;
constexpr double kFallbackSlice = kS2ChunkBytes;
constexpr double kHeadroom = 1.15;
// What the wire carries for each byte of a unit: eight chunks and their parity, each behind the
// offer id and its header. Without it a unit at the full bitrate could never all go out.
constexpr double kChunkOverhead = 9.0 * (kS2ChunkBytes + 36 + 32) / (8.0 * kS2ChunkBytes);

Microseconds seconds(double value) {
  return Microseconds(static_cast<std::int64_t>(std::llround(value * 1e6)));
}

}  // namespace

void SendPacer::setRate(std::optional<std::int64_t> bitrate, TimePoint now) {
  const bool hadRate = rate_ > 0;
  rate_ = bitrate ? static_cast<double>(std::clamp(*bitrate, kLowestRate, kHighestRate)) * 0.125 *
                        kHeadroom * kChunkOverhead
                  : 0;
  const double full = burst();
  // A pacer that had no rate starts with a full burst, while a change from one rate to another
  // grants no new one.
  tokens_ = hadRate ? std::min(tokens_, full) : full;
  refilledAt_ = now;
}

double SendPacer::burst() const { return std::max(rate_ * 0.02, 16'384.0); }

Microseconds SendPacer::wait(std::size_t bytes, TimePoint now) {
  if (rate_ <= 0) return {};
  const double elapsed =
      refilledAt_ ? std::max<double>(0, static_cast<double>((now - *refilledAt_).count()) / 1e6)
                  : 0;
  tokens_ = std::min(tokens_ + elapsed * rate_, burst());
  refilledAt_ = now;
  // With 600 bytes in hand, a packet of 1100 at 1,000,000 bytes a second is 0.5 ms short and waits
  // 1 ms, the shortest wait. A shortfall of up to 0.1 ms goes out at once, and spend() then stops
  // at zero.
  const double wait = (static_cast<double>(bytes) - tokens_) / rate_;
  if (wait <= kSmallestWait) return {};
  return std::clamp(seconds(wait), kShortestWait, kLongestWait);
}

void SendPacer::spend(std::size_t bytes) {
  if (rate_ > 0) tokens_ = std::max(0.0, tokens_ - static_cast<double>(bytes));
}

void S2Sender::reset(std::string offerID) {
  // The totals outlive the stream: its bytes may still be in the channel's buffer, which
  // retireDelivered() subtracts from the total sent.
  const std::uint64_t sentS2 = sentS2_;
  const std::uint64_t sentFallback = sentFallback_;
  *this = {};
  sentS2_ = sentS2;
  sentFallback_ = sentFallback;
  offerID_ = std::move(offerID);
}

bool S2Sender::push(PelmarStreamAccessUnit unit) {
  const std::uint64_t size = unit.records.size();
  if (size == 0 || size > kMaxS2UnitBytes ||
      unitCount_ >= std::numeric_limits<std::uint64_t>::max() - 1 ||
      pushedBytes_ > std::numeric_limits<std::uint64_t>::max() - size) {
    return false;
  }
  pushedBytes_ += size;
  history_.push_back({pushedBytes_, unit.outputAt});
  if (history_.size() > kMostHistory) {
    // The oldest entry keeps its time and covers the second's bytes as well.
    history_[1].at = history_[0].at;
    history_.pop_front();
  }
  pending_.push_back({std::move(unit), ++unitCount_, pushedBytes_});
  return true;
}

Microseconds S2Sender::deadline(bool key, std::size_t bytes, std::int64_t bitrate) {
  if (!key) return 250ms;
  // A key unit of 250,000 bytes at 10 Mbit/s takes 0.2 s to send and so gets 0.45 s. The lower
  // bound on the rate also rules out a division by zero.
  const double send = static_cast<double>(bytes) * 8 /
                      static_cast<double>(std::max<std::int64_t>(bitrate, kLowestRate));
  return seconds(std::clamp(send + 0.25, 0.35, 2.0));
}

Microseconds S2Sender::backlogAge(TimePoint now) const {
  // Units leave pending_ in order, so whatever is in flight is older than what is pending.
  const Unit* oldest = !inFlight_.empty()  ? &inFlight_.front()
                       : !pending_.empty() ? &pending_.front()
                                           : nullptr;
  return oldest ? std::max(now - oldest->unit.outputAt, Microseconds{}) : Microseconds{};
}

void S2Sender::discountPause(Microseconds pause) {
  if (pause <= Microseconds{}) return;
  for (std::deque<Unit>* units : {&pending_, &inFlight_}) {
    for (Unit& unit : *units) {
      // If these times stayed, units that waited through the pause would be past their deadline at
      // the next pump().
      unit.unit.capturedAt += pause;
      unit.unit.outputAt += pause;
    }
  }
  for (Pushed& pushed : history_) pushed.at += pause;
}

Microseconds S2Sender::historyAge(TimePoint now) const {
  return history_.empty() ? Microseconds{} : now - history_.front().at;
}

void S2Sender::forgetReported(std::uint64_t retired) {
  while (!history_.empty() && history_.front().streamEnd <= retired) history_.pop_front();
}

void S2Sender::retire(const PelmarStreamAccessUnit& unit) {
  const std::uint64_t size = unit.records.size();
  ++retired_.units;
  retired_.bytes += size;
  if (!unit.key) retired_.deltaBytes += size;
}

void S2Sender::retireDelivered(std::uint64_t buffered) {
  const std::uint64_t sent = sentBytes();
  // With 50,000 bytes sent and 20,000 still buffered, the units that end at 30,000 or before have
  // left. A buffer larger than the total counts as nothing delivered, where the subtraction would
  // wrap.
  const std::uint64_t delivered = sent > buffered ? sent - buffered : 0;
  while (!inFlight_.empty() && inFlight_.front().sentThrough <= delivered) {
    retire(inFlight_.front().unit);
    inFlight_.pop_front();
  }
}

Microseconds S2Sender::pump(TimePoint now, std::int64_t bitrate, DataLink& channel,
                            const Sent& onSent, const Dropped& onDropped) {
  if (fallbackPending_) return kIdle;
  retireDelivered(channel.bufferedBytes());
  while (!pending_.empty()) {
    Unit& head = pending_.front();
    const PelmarStreamAccessUnit& unit = head.unit;
    const std::size_t size = unit.records.size();
    const Microseconds allowed = deadline(unit.key, size, bitrate);
    // In fallback nothing is late, but the reliable channel too must begin with a key unit: a
    // delta unit made before the switch may still come after it.
    const bool late = !fallbackActive_ && now - unit.outputAt >= allowed;
    if (late || (needKey_ && !unit.key)) {
      onDropped(unit, late ? "s2Deadline" : "brokenChain");
      retire(unit);
      pending_.pop_front();
      chunks_.clear();
      chunkIndex_ = 0;
      stallStart_.reset();
      // The delta units behind a dropped one depend on it, so they are dropped as well, however
      // new, until a key unit comes.
      needKey_ = true;
      ++droppedUnits_;
      continue;
    }
    if (channel.bufferedBytes() >= kBufferLimit) return kIdle;

    Bytes slice;
    ByteSpan packet;
    bool last = false;
    std::size_t advance = 1;
    if (fallbackActive_) {
      // In fallback chunkIndex_ counts bytes of the unit, while on the S2 path it counts chunks.
      const std::size_t end =
          std::min(chunkIndex_ + static_cast<std::size_t>(kFallbackSlice), size);
      write_reliable_fragment(slice, offerID_,
                              ByteSpan(unit.records).subspan(chunkIndex_, end - chunkIndex_));
      packet = slice;
      advance = end - chunkIndex_;
      last = end == size;
    } else {
      // A unit is split once and its chunks are kept across calls, so that a pump() that had to
      // wait resumes at chunkIndex_.
      if (chunks_.empty() &&
          !split_frame_chunks(offerID_,
                              {.id = head.id,
                               .streamEnd = head.streamEnd,
                               .key = unit.key,
                               .deadlineSeconds = static_cast<double>(allowed.count()) / 1e6,
                               .bytes = unit.records},
                              chunks_)) {
        sendFailed_ = true;
        return kIdle;
      }
      packet = chunks_[chunkIndex_];
      last = chunkIndex_ + 1 == chunks_.size();
    }

    if (const Microseconds wait = pacer_.wait(packet.size(), now); wait > Microseconds{}) {
      return wait;
    }
    if (!channel.send(packet)) {
      // Nothing has advanced, so the next call tries the same packet again. The 250 ms run from
      // the first refusal, and a successful send or a dropped unit ends them.
      if (!stallStart_) stallStart_ = now;
      if (now - *stallStart_ >= kStallLimit) sendFailed_ = true;
      return kRefused;
    }
    stallStart_.reset();
    pacer_.spend(packet.size());
    sentBytes() += packet.size();
    chunkIndex_ += advance;
    // The first packet of the key unit is enough: if the rest is dropped as late, needKey_ is set
    // again.
    if (unit.key) needKey_ = false;
    if (last) {
      // The callback reads the unit, so it has to run before head is moved away.
      onSent(unit);
      head.sentThrough = sentBytes();
      inFlight_.push_back(std::move(head));
      pending_.pop_front();
      chunks_.clear();
      chunkIndex_ = 0;
    }
  }
  return kIdle;
}

void S2Sender::beginFallback() {
  if (fallbackPending_) return;
  stallStart_.reset();
  fallbackPending_ = true;
  for (const Unit& unit : pending_) retire(unit.unit);
  // Units in flight are retired here too, because once the list is cleared retireDelivered() can
  // no longer find them.
  for (const Unit& unit : inFlight_) retire(unit.unit);
  pending_.clear();
  inFlight_.clear();
  chunks_.clear();
  chunkIndex_ = 0;
  needKey_ = true;
}

void S2Sender::activateFallback() {
  if (!fallbackPending_) return;
  fallbackPending_ = false;
  fallbackActive_ = true;
}

}  // namespace pelmar
