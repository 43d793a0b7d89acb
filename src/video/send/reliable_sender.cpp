/*
 * Sends units in order as fragments over a reliable channel, never dropping one for its age. pump
 * fills the channel up to a configured buffer size, and the ledger remembers where each unit ends
 * in the bytes handed over. A unit is released from the queue only when the channel has drained
 * past that end, so the queue's load covers units still buffered there. stoppedDraining reads the
 * same progress marks to tell when the connection has stalled.
 */
#include "video/send/reliable_sender.h"

#include <algorithm>
#include <limits>

#include "base/trace.h"
#include "protocol/video_packets.h"

namespace pelmar {
namespace {

constexpr Seconds kStallLimit{4};
// A new connection needs time to find its pace.
constexpr Seconds kStartGrace{8};

}  // namespace

// handedOver_ minus the buffered bytes is what has left the channel. With 2500 handed over and 800
// buffered, 1700 have drained: a unit ending at 1000 is retired, one ending at 2500 stays. The
// first check keeps the unsigned subtraction from wrapping.
bool SentFrameLedger::retire(std::uint64_t bufferedBytes, VideoSendQueue& queue) {
  if (handedOver_ < bufferedBytes) return false;
  std::uint64_t units = 0;
  std::uint64_t bytes = 0;
  std::uint64_t deltaBytes = 0;
  for (; !entries_.empty() && entries_.front().endsAt <= handedOver_ - bufferedBytes; ++units) {
    bytes += entries_.front().bytes;
    if (!entries_.front().key) deltaBytes += entries_.front().bytes;
    entries_.pop_front();
  }
  if (units > 0) queue.release(units, bytes, deltaBytes);
  return units > 0;
}

void ReliableSender::push(PelmarStreamAccessUnit unit, TimePoint now) {
  pending_.push_back(std::move(unit));
  // Starts the stall clock with the first unit only; later pushes must not hide a channel that has
  // stopped.
  if (!lastProgress_) lastProgress_ = now;
}

ReliableSender::Outcome ReliableSender::pump(DataLink& channel, std::string_view offerID,
                                             TimePoint now) {
  std::uint64_t buffered = channel.bufferedBytes();
  // A buffer smaller than at the end of the last call means the channel has drained in between.
  if (buffered < lastBuffered_) lastProgress_ = now;
  bool progressed = ledger_.retire(buffered, queue_);

  const S2Settings settings = queue_.video_state_snapshot();
  // Widened to 64 bits before the shift, so a large KiB setting cannot overflow.
  while (!pending_.empty() && buffered < std::uint64_t{settings.sendBufferKiB} << 10) {
    const PelmarStreamAccessUnit& unit = pending_.front();
    const std::size_t size =
        std::min<std::size_t>(settings.chunkBytes, unit.records.size() - offset_);
    write_reliable_fragment(message_, offerID, ByteSpan(unit.records).subspan(offset_, size));
    if (!channel.send(message_)) {
      trace("sendFailure", "channelRefused", unit);
      // offset_ has not moved, so a later call would send the same fragment again.
      return Outcome::refused;
    }
    // Whole messages are counted, not just payload, to match what the channel reports as buffered.
    ledger_.addMessage(message_.size());
    lastProgress_ = now;
    offset_ += size;
    if (offset_ == unit.records.size()) {
      completeUnit(now);
      progressed = true;
    }
    buffered = channel.bufferedBytes();
  }
  lastBuffered_ = buffered;
  // Retires again, because the channel may have drained while the loop was sending.
  progressed |= ledger_.retire(buffered, queue_);
  return progressed ? Outcome::progressed : Outcome::waiting;
}

void ReliableSender::completeUnit(TimePoint now) {
  const PelmarStreamAccessUnit& unit = pending_.front();
  if (unit.key) trace("keySent", "lastChunkAccepted", unit);
  stats_.add(unit.records.size(), now - unit.outputAt);
  ledger_.addUnit(unit.records.size(), unit.key);
  queue_.markHandedOver();
  pending_.pop_front();
  offset_ = 0;
}

void ReliableSender::clear() {
  for (const PelmarStreamAccessUnit& unit : pending_) trace("drop", "streamReset", unit);
  pending_.clear();
  offset_ = 0;
  ledger_ = {};
  lastProgress_.reset();
  lastBuffered_ = 0;
}

bool ReliableSender::stoppedDraining(TimePoint now, std::optional<TimePoint> connectedAt) const {
  const VideoSendQueue::Load load = queue_.load(now);
  // No verdict with an empty queue or in the first 8 s of a connection. Without a connection time
  // there is no grace.
  if (load.units == 0 || (connectedAt && now - *connectedAt <= kStartGrace)) return false;
  // Counted from the later of the last progress and the start of the busy period, so idle time is
  // not taken for a stall.
  const Microseconds stalled = now - std::max(lastProgress_.value_or(TimePoint{}), load.busySince);
  // A bit mask: 1 for an old unit, 2 for no progress, 3 for both.
  const int cause = (load.oldestAge > kStallLimit ? 1 : 0) + (stalled > kStallLimit ? 2 : 0);
  if (cause == 0) return false;

  trace_milliseconds(ConnectionEvent::videoDrainQueueAgeMS, load.oldestAge);
  trace_milliseconds(ConnectionEvent::videoDrainProgressAgeMS, stalled);
  trace_milliseconds(ConnectionEvent::videoDrainConnectedAgeMS, now - connectedAt.value_or(now));
  trace_event(ConnectionEvent::videoDrainCause, cause);
  trace_count(ConnectionEvent::videoDrainPending, pending_.size());
  trace_count(ConnectionEvent::videoDrainBuffered, lastBuffered_);
  return true;
}

void ReliableSender::trace(std::string_view event, std::string_view reason,
                           const PelmarStreamAccessUnit& unit) const {
  trace_(unit_record(event, reason, unit));
}

ScreenFrameTraceRecord unit_record(std::string_view event, std::string_view reason,
                                   const PelmarStreamAccessUnit& unit) {
  return {.event = event,
          .reason = reason,
          .capturedAt = unit.capturedAt,
          .bytes = unit.records.size(),
          .key = unit.key};
}

}  // namespace pelmar
