#pragma once

#include <deque>
#include <optional>

#include "protocol/data_link.h"
#include "video/encode/access_unit.h"
#include "video/frame_trace.h"
#include "video/send/realtime_rate.h"
#include "video/send/send_stats.h"
#include "video/send/video_send_queue.h"

namespace pelmar {

// One "realtimeFeedback" message, already checked.
struct RealtimeReport {
  std::uint64_t serial = 0;
  std::uint64_t loss = 0;
  bool waiting = false;
  // Present when the viewer counts the probes.
  struct Probes {
    std::uint64_t videoBytes = 0;
    std::uint64_t probeBytes = 0;
    std::uint64_t packets = 0;
  };
  std::optional<Probes> probes;
};

// Null for anything but a well-formed report on the stream `offerID`.
std::optional<RealtimeReport> parse_realtime_report(ByteSpan message, std::string_view offerID);

// Sends each unit as a frame of chunks on the unordered channel, and drops what would arrive too
// late: after a drop only a key frame may follow. Probes measure an idle link. Peer thread only.
class RealtimeSender {
 public:
  using Tracer = std::function<void(ScreenFrameTraceRecord)>;
  enum class Outcome { sent, invalidFrame, invalidSequence };

  struct Counters {
    std::uint64_t lateBeforeFirstChunk = 0;
    std::uint64_t lateAfterFirstChunk = 0;
    std::uint64_t brokenChain = 0;
    std::uint64_t lateKeys = 0;
    std::uint64_t lateDeltas = 0;
    std::uint64_t lastLateKeyBytes = 0;
    std::uint64_t lastLateKeyReached = 0;
    std::uint64_t keysSent = 0;
    std::uint64_t deltasSent = 0;
    Microseconds longestKeySend{};
    std::uint64_t drops() const { return lateBeforeFirstChunk + lateAfterFirstChunk + brokenChain; }
  };

  RealtimeSender(VideoSendQueue& queue, SendStats& stats, Tracer trace)
      : queue_(queue), stats_(stats), trace_(std::move(trace)) {}

  // A new stream: nothing may go out before a key frame.
  void reset(bool keyGrace);
  void push(PelmarStreamAccessUnit unit);
  Outcome pump(DataLink& channel, std::string_view offerID, TimePoint now);

  // What the viewer says; `mayProbe` when the stream's settings may change at all.
  void noteReport(const RealtimeReport& report, bool fresh, TimePoint now);
  // One probe if the link looks idle and the viewer counts them.
  void sendRealtimeProbe(DataLink& channel, std::string_view offerID, bool settingsFixed,
                         bool heavyLoss, TimePoint now);
  // Measures the link from a probe report; returns the measured total when it may be risen to.
  std::optional<std::int64_t> measureProbes(const RealtimeReport& report, TimePoint now);

  // What the probes last measured, in bits per second.
  struct ProbeMeasurement {
    std::int64_t videoBitrate = 0;
    std::int64_t probeBitrate = 0;
    std::int64_t totalBitrate = 0;
    std::uint64_t packets = 0;
    TimePoint at;
  };
  const std::optional<ProbeMeasurement>& lastMeasurement() const { return lastMeasurement_; }

  const Counters& counters() const { return counters_; }
  std::size_t pendingUnits() const { return pending_.size(); }
  bool brokenChain() const { return brokenChain_; }
  std::uint64_t probesSent() const { return probesSent_; }
  // The last accepted report.
  const std::optional<RealtimeReport>& lastReport() const { return lastReport_; }
  TimePoint lastReportAt() const { return lastReportAt_; }
  void clear();

 private:
  struct Entry {
    PelmarStreamAccessUnit unit;
    std::uint64_t sequence = 0;
    std::optional<TimePoint> firstSentAt;
    std::optional<TimePoint> lastChunkAt;
  };

  bool isLate(const Entry& entry, TimePoint now) const;
  void drop(bool late);
  void complete(TimePoint now);
  void trace(std::string_view event, std::string_view reason,
             const PelmarStreamAccessUnit& unit) const;

  VideoSendQueue& queue_;
  SendStats& stats_;
  const Tracer trace_;
  std::deque<Entry> pending_;
  std::size_t offset_ = 0;
  bool keyGrace_ = false;
  bool brokenChain_ = true;
  std::uint64_t lastSequence_ = 0;
  Counters counters_;

  std::optional<RealtimeReport> lastReport_;
  TimePoint lastReportAt_;
  bool probing_ = false;
  std::optional<TimePoint> probeWindowStart_;
  std::optional<TimePoint> lastProbeAt_;
  std::uint64_t probesSent_ = 0;
  struct ProbeSample {
    bool clean = false;
    TimePoint at;
    RealtimeReport::Probes probes;
    std::uint64_t loss = 0;
    std::uint64_t drops = 0;
  };
  std::optional<ProbeSample> probeSample_;
  std::optional<ProbeMeasurement> lastMeasurement_;
};

}  // namespace pelmar
