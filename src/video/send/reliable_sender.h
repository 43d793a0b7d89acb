#pragma once

#include <deque>

#include "protocol/data_link.h"
#include "video/encode/access_unit.h"
#include "video/frame_trace.h"
#include "video/send/send_stats.h"
#include "video/send/video_send_queue.h"

namespace pelmar {

// A trace record about one unit.
ScreenFrameTraceRecord unit_record(std::string_view event, std::string_view reason,
                                   const PelmarStreamAccessUnit& unit);

// The units that are with the channel but may still be in its buffer. Peer thread only.
class SentFrameLedger {
 public:
  void addMessage(std::uint64_t bytes) { handedOver_ += bytes; }
  // The last message ended this unit.
  void addUnit(std::uint64_t bytes, bool key) { entries_.push_back({handedOver_, bytes, key}); }
  // Releases the units that have left the buffer. True when there were any.
  bool retire(std::uint64_t bufferedBytes, VideoSendQueue& queue);

 private:
  struct Entry {
    std::uint64_t endsAt;
    std::uint64_t bytes;
    bool key;
  };

  std::deque<Entry> entries_;
  std::uint64_t handedOver_ = 0;
};

// Cuts units into fragments for the reliable channel, and keeps that channel's buffer short so that
// congestion shows in the send queue. Peer thread only.
class ReliableSender {
 public:
  using Tracer = std::function<void(ScreenFrameTraceRecord)>;
  enum class Outcome { waiting, progressed, refused };

  ReliableSender(VideoSendQueue& queue, SendStats& stats, Tracer trace)
      : queue_(queue), stats_(stats), trace_(std::move(trace)) {}

  // The queue has admitted the unit.
  void push(PelmarStreamAccessUnit unit, TimePoint now);
  Outcome pump(DataLink& channel, std::string_view offerID, TimePoint now);
  void markProgress(TimePoint now) { lastProgress_ = now; }
  void clear();

  // Also records why.
  bool stoppedDraining(TimePoint now, std::optional<TimePoint> connectedAt) const;

 private:
  void completeUnit(TimePoint now);
  void trace(std::string_view event, std::string_view reason,
             const PelmarStreamAccessUnit& unit) const;

  VideoSendQueue& queue_;
  SendStats& stats_;
  const Tracer trace_;
  std::deque<PelmarStreamAccessUnit> pending_;
  // How much of the first pending unit has been sent.
  std::size_t offset_ = 0;
  Bytes message_;
  SentFrameLedger ledger_;
  std::optional<TimePoint> lastProgress_;
  std::uint64_t lastBuffered_ = 0;
};

}  // namespace pelmar
