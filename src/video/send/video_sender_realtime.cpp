// The realtime path of the video sender: its pump, the viewer's reports, its counts and its trace.
#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/trace.h"
#include "video/send/realtime_rate.h"
#include "video/send/video_sender.h"
#include "video/send/video_sender_shared.h"

namespace pelmar {

using namespace video_sender;

namespace {

// The pump arms its own next pass this far ahead, so expiry, decay and the key request retry are
// looked at about a hundred times a second even when no unit arrives.
constexpr Milliseconds kRealtimeTick{10};
constexpr Seconds kRealtimeTraceInterval{5};

}  // namespace

// One pass settles the rate first, then sends video, then a probe, then asks for a key unit. A
// refused bitrate or an invalid frame fails the screen and returns, so none of the later steps run
// on a stream that has ended.
void VideoSender::pumpRealtime(DataLink& channel, PelmarStreamEncoder& encoder, TimePoint now) {
  // Deadlines are checked even when the channel has nothing to say.
  pumpAfter(kRealtimeTick, tickArmed_);
  if (!nextRealtimeTraceAt_ || now >= *nextRealtimeTraceAt_) {
    nextRealtimeTraceAt_ = now + kRealtimeTraceInterval;
    traceRealtime(now);
  }
  // The rate can move with time alone, without a report. The comparison below picks up that change
  // together with those that handleRealtimeFeedback made since the last pass.
  realtimeRate_.decay(now);
  if (realtimeRate_.bitrate() != appliedBitrate_) {
    // The encoder is asked first. The applied rate and the queue's budget follow only once it has
    // accepted, so the budget set here matches a rate that the encoder took.
    if (!encoder.setBitrate(static_cast<int>(realtimeRate_.bitrate()))) {
      return host_.screenFailed("Adaptive hardware bitrate update failed");
    }
    appliedBitrate_ = realtimeRate_.bitrate();
    encoderBitrate_ = static_cast<int>(appliedBitrate_);
    queue_.setRealtimeBudget(appliedBitrate_);
  }
  if (terms_.adaptive && config_.automaticRate) {
    // The feedback owns the bitrate; the automatic step keeps frame rate and size.
    rate_.setBitrate(appliedBitrate_);
    // The bitrate in this decision is left unread. Only its long edge and frame rate are used, and
    // the notice below carries the rate the encoder was given.
    const VideoSettings decision = rate_.automaticStep(now, queue_.oldestAge(now));
    traceVideoGeometry(now, decision.longEdge);
    producer_.setCaptureRate(decision.fps);
    sendQualityNotice(now, decision.longEdge, encoderBitrate_, decision.fps);
  }

  switch (realtime_.pump(channel, offerID_, now)) {
    case RealtimeSender::Outcome::invalidFrame:
      return host_.screenFailed("Invalid realtime video frame");
    case RealtimeSender::Outcome::invalidSequence:
      return host_.screenFailed("Invalid realtime video sequence");
    case RealtimeSender::Outcome::sent:
      break;
  }
  // Probes come after the video in each pass, so the units that are due reach the channel first.
  realtime_.sendRealtimeProbe(channel, offerID_, config_.settingsFixed, realtimeRate_.heavyLoss(),
                              now);
  // The next time is set whatever the request returns. If recovery stays due from 0 ms on, the
  // encoder is asked at 0 ms and again at about 250 ms, not on each 10 ms tick.
  if (queue_.recoveryDue() && now >= nextKeyRequestAt_) {
    nextKeyRequestAt_ = now + kKeyRequestSpacing;
    requestKeyFrame("realtimeRecovery");
  }
}

// Joins what the sender dropped with what was refused on the encoder's thread. The atomics are
// read one by one, so the sums may be a unit apart from each other; each is a plain count that
// guards no other data, which is why relaxed loads are enough.
RealtimeCounts VideoSender::realtimeCounts() const {
  const RealtimeSender::Counters& counters = realtime_.counters();
  std::uint64_t drops = counters.drops();
  for (const auto& refused : refusals_) drops += refused.load(std::memory_order_relaxed);
  return {counters.keysSent + counters.deltasSent, drops,
          encodedUnits_.load(std::memory_order_relaxed)};
}

// Even a report that is not fresh is noted and passed to the controller, and its waiting flag
// still counts. Freshness decides only whether the probes are measured.
void VideoSender::handleRealtimeFeedback(ByteSpan message) {
  if (terms_.sendPath != SendPath::realtime || !host_.isLive() || !host_.flags().isShowing()) {
    return;
  }
  const std::optional<RealtimeReport> report = parse_realtime_report(message, offerID_);
  if (!report) return;
  const TimePoint now = host_.now();
  // This is compared before noteReport, after which the last report may be this very one. After
  // serial 5 with loss 3, a report of 6 and 3 is fresh; 6 and 2 is not, since loss must not fall,
  // and neither is a repeated 5.
  const std::optional<RealtimeReport>& last = realtime_.lastReport();
  // Before any report the last serial counts as 0, so a report of serial 0 is never news.
  const bool fresh =
      report->serial > (last ? last->serial : 0) && (!last || report->loss >= last->loss);
  realtime_.noteReport(*report, fresh, now);
  realtimeRate_.update(report->serial, report->loss, report->waiting, now,
                       terms_.adaptive ? std::optional(realtimeCounts()) : std::nullopt);
  // Fixed settings keep a probe measurement from raising the rate.
  if (fresh && terms_.adaptive && !config_.settingsFixed) {
    if (const std::optional<std::int64_t> measured = realtime_.measureProbes(*report, now)) {
      realtimeRate_.riseToMeasurement(*measured, now);
    }
  }
  if (report->waiting) {
    trace({.event = "viewerRequest", .reason = "realtimeFeedback"});
    queue_.requireKeyFrame();
  }
  // Only the pump hands a changed rate to the encoder and asks for the key unit, so it runs now
  // instead of at the next tick.
  pumpVideo();
}

// Where there is no report, no automatic feedback or no channel, the value is traced as 0, which
// reads the same as a real zero.
void VideoSender::traceRealtime(TimePoint now) const {
  const std::optional<RealtimeReport>& report = realtime_.lastReport();
  const RealtimeSender::Counters& counters = realtime_.counters();
  // The reason's numeric value is the index, so it must stay below the seven slots of refusals_.
  const auto refused = [this](Admission reason) {
    return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  };
  std::uint64_t allRefused = 0;
  // The total takes in all seven slots, while six reasons are traced on their own below, so it can
  // exceed their sum.
  for (const auto& count : refusals_) allRefused += count.load(std::memory_order_relaxed);
  trace_milliseconds(ConnectionEvent::screenFeedbackAgeMS,
                     report ? now - realtime_.lastReportAt() : Microseconds{});
  trace_count(ConnectionEvent::screenFeedbackSerial, report ? report->serial : 0);
  trace_count(ConnectionEvent::screenFeedbackLoss, report ? report->loss : 0);
  trace_count(ConnectionEvent::screenFeedbackWaiting, report && report->waiting ? 1 : 0);
  const std::optional<ViewerFeedback> feedback = rate_.lastFeedback();
  trace_count(ConnectionEvent::screenAutoDecodeUS,
              feedback ? static_cast<std::uint64_t>(feedback->decodeTime.count()) : 0);
  trace_count(ConnectionEvent::screenAutoPeriodUS,
              feedback ? static_cast<std::uint64_t>(feedback->period.count()) : 0);
  trace_milliseconds(ConnectionEvent::screenAutoAgeMS,
                     feedback ? now - feedback->arrivedAt : Microseconds{});
  trace_count(ConnectionEvent::screenRealtimeBitrate, static_cast<std::uint64_t>(appliedBitrate_));
  trace_count(ConnectionEvent::screenTxEncoded, encodedUnits_.load(std::memory_order_relaxed));
  trace_count(ConnectionEvent::screenTxDenied, allRefused);
  trace_count(ConnectionEvent::screenTxExpiredEmpty, counters.lateBeforeFirstChunk);
  trace_count(ConnectionEvent::screenTxExpiredPartial, counters.lateAfterFirstChunk);
  trace_count(ConnectionEvent::screenTxSuppressed, counters.brokenChain);
  trace_count(ConnectionEvent::screenTxSentKey, counters.keysSent);
  trace_count(ConnectionEvent::screenTxSentDelta, counters.deltasSent);
  const DataLink* channel = host_.videoChannel();
  trace_count(ConnectionEvent::screenTxBuffered, channel ? channel->bufferedBytes() : 0);
  trace_count(ConnectionEvent::screenTxPending, realtime_.pendingUnits());
  trace_count(ConnectionEvent::screenTxLargestKey, largestKeyUnit_.load(std::memory_order_relaxed));
  trace_count(ConnectionEvent::screenTxExpiredKey, counters.lateKeys);
  trace_count(ConnectionEvent::screenTxExpiredDelta, counters.lateDeltas);
  trace_count(ConnectionEvent::screenTxKeyCompleteUS,
              static_cast<std::uint64_t>(counters.longestKeySend.count()));
  trace_count(ConnectionEvent::screenTxExpiredKeyBytes, counters.lastLateKeyBytes);
  trace_count(ConnectionEvent::screenTxExpiredKeySentBytes, counters.lastLateKeyReached);
  trace_count(ConnectionEvent::screenTxDenyRecovery, refused(Admission::waitingForKey));
  trace_count(ConnectionEvent::screenTxDenyInvalid, refused(Admission::frameSize));
  trace_count(ConnectionEvent::screenTxDenyFrames, refused(Admission::queueFrameLimit));
  trace_count(ConnectionEvent::screenTxDenyDeltaBytes, refused(Admission::deltaByteLimit));
  trace_count(ConnectionEvent::screenTxDenyAge, refused(Admission::queueAgeLimit));
  trace_count(ConnectionEvent::screenTxDenyTotalBytes, refused(Admission::queueByteLimit));
  trace_count(ConnectionEvent::screenTxDeltaLimit, queue_.realtimeBudget());
  trace_event(ConnectionEvent::screenTxPayloadBps, sentBitrateForTrace(now));
}

std::int32_t VideoSender::sentBitrateForTrace(TimePoint now) const {
  constexpr Milliseconds kSampleLifetime{2500};
  // A sample counts for less than 2.5 s and only within the epoch it was taken in. Before the
  // first sample lastSample_ is null, which fails the object test.
  if (!lastSample_.is_object() || now - lastSampledAt_ >= kSampleLifetime ||
      !json_string_equals(lastSample_, "windowsEpoch", host_.epoch())) {
    return -1;
  }
  const auto found = lastSample_.find("windowsVideoBitrateBps");
  if (found == lastSample_.end() || !found->is_number()) return -1;
  const double bitsPerSecond = found->get<double>();
  // Written as a negation so that NaN is turned away too, since each comparison with it is false.
  if (!(bitsPerSecond >= 0)) return -1;
  // The value is capped before the cast, because converting a double outside the range of int32 is
  // undefined. 3,000,000,000 becomes 2,147,483,647.
  return static_cast<std::int32_t>(
      std::min(bitsPerSecond, double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace pelmar
