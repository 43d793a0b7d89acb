#include "video/send/video_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/scope_exit.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/trace.h"
#include "protocol/video_packets.h"
#include "video/send/realtime_rate.h"

namespace pelmar {
namespace {

constexpr Milliseconds kSlowWork{40};
constexpr Milliseconds kAutomaticTick{50};
constexpr Milliseconds kRealtimeTick{10};
constexpr Seconds kRealtimeTraceInterval{5};
constexpr Milliseconds kRealtimeKeySpacing{250};
constexpr Milliseconds kFullQueueRetry{12};
constexpr Seconds kQualityNoticeInterval{1};
constexpr Seconds kGeometryTraceInterval{5};
// The probes' measurement goes out with the statistics while it is this fresh.
constexpr Seconds kProbeMeasurementAge{5};

ScreenFrameTraceRecord about(const PelmarStreamAccessUnit& unit, std::string_view event,
                             std::string_view reason, const VideoSendQueue::Load& load = {}) {
  return {.event = event,
          .reason = reason,
          .capturedAt = unit.capturedAt,
          .bytes = unit.records.size(),
          .key = unit.key,
          .queuedFrames = load.units,
          .queuedBytes = load.bytes,
          .queueAge = load.oldestAge};
}

std::string_view why_not_showing(const ScreenFlags& flags) {
  if (flags.over) return "sessionFailed";
  if (flags.paused) return "paused";
  return flags.screenEnabled ? "screenNotReady" : "screenDisabled";
}

std::string_view path_name(SendPath path) {
  switch (path) {
    case SendPath::s2:
      return "s2";
    case SendPath::realtime:
      return "realtime";
    case SendPath::reliable:
      break;
  }
  return "reliable";
}

}  // namespace

VideoSender::VideoSender(const ScreenTerms& terms, const VideoConfig& config, ScreenHost& host,
                         Producer& producer)
    : terms_(terms),
      config_(config),
      host_(host),
      producer_(producer),
      reliable_(queue_, captureStats_, [this](ScreenFrameTraceRecord record) { trace(record); }),
      realtime_(queue_, captureStats_, [this](ScreenFrameTraceRecord record) { trace(record); }) {}

int VideoSender::beginStream(bool keepAutomaticRate) {
  dropUnsent();
  offerID_ = ascii_lower(new_session_id());
  const TimePoint now = host_.now();
  encoderBitrate_ = config_.settings.bitrate;
  if (config_.automaticRate) {
    rate_.configure(config_.settings, keepAutomaticRate, now);
    encoderBitrate_ = rate_.lastDecision().bitrate;
  }
  if (terms_.sendPath == SendPath::realtime) {
    realtime_.reset(terms_.keyGrace);
    encodedUnits_ = 0;
    largestKeyUnit_ = 0;
    for (auto& count : refusals_) count = 0;
    realtimeRate_.reset(config_.settings.bitrate, terms_.adaptive, config_.settingsFixed, now);
    appliedBitrate_ = realtimeRate_.bitrate();
    queue_.setRealtimeBudget(appliedBitrate_);
    encoderBitrate_ = static_cast<int>(appliedBitrate_);
    nextRealtimeTraceAt_.reset();
  }
  if (terms_.sendPath == SendPath::s2) {
    s2_.reset(offerID_);
    s2Rate_.reset(config_.settings.bitrate);
    s2Reports_.reset();
    queue_.setS2Mode(true);
    appliedBitrate_ = config_.automaticRate ? s2Rate_.bitrate() : config_.settings.bitrate;
    s2_.pacer().setRate(appliedBitrate_, now);
    nextS2RateAt_ = {};
    s2StartedAt_ = now;
    fallbackSequence_ = 0;
    nextFallbackNoticeAt_.reset();
    s2PressureSince_.reset();
    s2SuspendedAt_.reset();
    s2ResumedAt_.reset();
    longestS2Suspension_ = {};
    encoderBitrate_ = static_cast<int>(appliedBitrate_);
  }
  return encoderBitrate_;
}

void VideoSender::dropUnsent() {
  reliable_.clear();
  realtime_.clear();
  s2_.reset(offerID_);
  queue_.clear();
}

void VideoSender::restartStatistics() {
  lastSample_ = nullptr;
  lastSampledAt_ = {};
  captureStats_.restart(host_.now());
}

void VideoSender::resume(Microseconds pauseLength) {
  const TimePoint now = host_.now();
  if (config_.automaticRate) rate_.reset(now);
  queue_.discountPause(pauseLength);
  queue_.requireKeyFrame();
  reliable_.markProgress(now);
  requestKeyFrame("resume");
}

void VideoSender::handleEncodedUnit(PelmarStreamAccessUnit unit) {
  // Read first: if the stream is reset from here on, the unit is known to be the old stream's.
  const std::uint64_t generation = host_.streamGeneration();
  const ScreenFlags flags = host_.flags();
  const bool realtime = terms_.sendPath == SendPath::realtime;
  if (unit.key) trace(about(unit, "keyEncoded", "encoderOutput"));
  if (flags.isShowing()) captureStats_.addEncoded(unit.encodeTime, unit.outputAt - unit.capturedAt);
  // Only the automatic bitrate reads the encode time, and a comparison run's units would skew it.
  if (terms_.sendPath != SendPath::s2 && (!realtime || terms_.adaptive) && !queue_.claimed()) {
    rate_.addEncoded(unit.encodeTime, unit.outputAt);
  }
  if (realtime) {
    encodedUnits_.fetch_add(1, std::memory_order_relaxed);
    if (unit.key) {
      std::uint64_t largest = largestKeyUnit_.load(std::memory_order_relaxed);
      while (largest < unit.records.size() &&
             !largestKeyUnit_.compare_exchange_weak(largest, unit.records.size())) {
      }
    }
    // Too large to frame: dropped before admission, and the stream waits for a key unit.
    if (unit.records.size() > kMaxRealtimeFrameBytes) {
      countRefusal(Admission::frameSize);
      queue_.requireKeyFrame();
      return trace(about(unit, "drop", "realtimeOversize"));
    }
  }
  if (flags.over || !flags.isShowing()) return trace(about(unit, "drop", why_not_showing(flags)));

  const TimePoint now = host_.now();
  VideoSendQueue::Load load;
  const Admission answer = queue_.admit(unit.key, unit.records.size(), now,
                                        terms_.sendPath == SendPath::reliable, &load);
  if (answer != Admission::admitted) {
    if (realtime) countRefusal(answer);
    return trace(about(unit, "drop", drop_reason(answer, unit.key), load));
  }
  // Shared, because a task must be copyable and the bytes must not be copied.
  const auto held = std::make_shared<PelmarStreamAccessUnit>(std::move(unit));
  host_.post([=, this] { takeUnit(std::move(*held), generation, now); }, {});
}

void VideoSender::countRefusal(Admission reason) {
  refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

bool VideoSender::hasInputCapacity(std::uint64_t inFlight) {
  const bool accepts = queue_.canAccept(inFlight);
  if (hadInputCapacity_.exchange(accepts) != accepts) {
    trace({.event = "inputCapacity", .reason = accepts ? "rawResumed" : "rawWait"});
  }
  return accepts;
}

void VideoSender::takeUnit(PelmarStreamAccessUnit unit, std::uint64_t generation,
                           TimePoint postedAt) {
  const TimePoint now = host_.now();
  if (now - postedAt >= kSlowWork) {
    ScreenFrameTraceRecord record = about(unit, "dispatchDelay", "encoderToSignaling");
    record.work = now - postedAt;
    trace(record);
  }
  if (host_.flags().over || generation != host_.streamGeneration()) {
    return trace(about(unit, "drop", "sessionChanged"));
  }
  if (terms_.sendPath == SendPath::s2) return takeS2Unit(std::move(unit));
  if (terms_.sendPath == SendPath::realtime) {
    realtime_.push(std::move(unit));
  } else {
    reliable_.push(std::move(unit), now);
  }
  pumpVideo();
}

void VideoSender::pumpVideo() {
  // Sending can call back into here.
  if (pumping_ || !host_.isLive() || !host_.flags().isShowing()) return;
  PelmarStreamEncoder* encoder = producer_.encoder();
  if (!encoder) return;
  if (terms_.sendPath == SendPath::s2) {
    pumping_ = true;
    const ScopeExit done([this] { pumping_ = false; });
    return pumpS2(*encoder, host_.now());
  }
  DataLink* channel = host_.videoChannel();
  if (!channel) return;

  pumping_ = true;
  const ScopeExit done([this] { pumping_ = false; });
  const TimePoint now = host_.now();
  if (terms_.sendPath == SendPath::realtime) {
    pumpRealtime(*channel, *encoder, now);
  } else {
    // A comparison run holds the encoder at its own bitrate until it ends.
    if (config_.automaticRate && !queue_.claimed()) stepAutomaticRate(*encoder, now);
    pumpReliable(*channel, *encoder, now);
  }
  if (const Microseconds work = host_.now() - now; work >= kSlowWork) {
    trace({.event = "slowSignaling", .reason = "videoSend", .work = work});
  }
}

void VideoSender::pumpReliable(DataLink& channel, PelmarStreamEncoder& encoder, TimePoint now) {
  const ReliableSender::Outcome outcome = reliable_.pump(channel, offerID_, now);
  if (outcome == ReliableSender::Outcome::refused) {
    return host_.screenFailed("Video transport send failed");
  }
  // Wakes the encoder, which may be waiting for room in the queue.
  if (outcome == ReliableSender::Outcome::progressed) encoder.setSuspended(false);
  if (!queue_.canAccept(0)) pumpAfter(kFullQueueRetry, retryArmed_);

  if (queue_.recoveryDue() && now >= nextKeyRequestAt_) {
    nextKeyRequestAt_ = now + Milliseconds(queue_.video_state_snapshot().recoveryIntervalMs);
    requestKeyFrame("reliableRecovery");
  }
  if (reliable_.stoppedDraining(now, host_.connectedAt())) {
    host_.screenFailed("Video transport stopped draining");
  }
}

void VideoSender::takeS2Unit(PelmarStreamAccessUnit unit) {
  // Only while the viewer switches channels is there nowhere to send to; in fallback the units go
  // on the reliable channel.
  const bool switching = s2_.fallbackPending();
  const std::uint64_t size = unit.records.size();
  const bool key = unit.key;
  ScreenFrameTraceRecord record = about(unit, "drop", switching ? "s2Fallback" : "s2Rejected");
  if (!switching && s2_.push(std::move(unit))) return pumpVideo();
  trace(record);
  queue_.release(1, size, key ? 0 : size);
  queue_.requireKeyFrame();
}

void VideoSender::pumpS2(PelmarStreamEncoder& encoder, TimePoint now) {
  constexpr Milliseconds kBlocked{20};
  constexpr Milliseconds kRateRetry{500};
  constexpr Seconds kRefusedRateRetry{5};
  if (s2_.fallbackPending()) {
    encoder.setSuspended(true);
    if (!nextFallbackNoticeAt_ || now >= *nextFallbackNoticeAt_) {
      nextFallbackNoticeAt_ = now + Seconds(1);
      sendS2Control({{"kind", "fallback"},
                     {"sequence", fallbackSequence_},
                     {"retired", s2_.pushedBytes()},
                     {"received", s2Reports_.received()}},
                    /*onlyIfIdle=*/false);
    }
    return pumpAfter(kBlocked, s2PumpArmed_);
  }
  DataLink* channel = s2_.fallbackActive() ? host_.videoChannel() : host_.s2Channel();
  if (!channel) return pumpAfter(kBlocked, s2PumpArmed_);

  suspendS2Encoder(encoder, now);
  if (config_.automaticRate) s2Rate_.step(seconds_of(now), s2Reports_.conditions(now, s2_));
  const std::int64_t target = config_.automaticRate ? s2Rate_.bitrate() : config_.settings.bitrate;
  if (target != appliedBitrate_ && now >= nextS2RateAt_) {
    s2_.pacer().setRate(target, now);
    const bool accepted = encoder.setBitrate(static_cast<int>(target));
    if (accepted) {
      appliedBitrate_ = target;
      encoderBitrate_ = static_cast<int>(target);
    }
    nextS2RateAt_ = now + (accepted ? Microseconds(kRateRetry) : Microseconds(kRefusedRateRetry));
  }

  const std::uint64_t droppedBefore = s2_.droppedUnits();
  const Microseconds delay = s2_.pump(
      now, target, *channel,
      [this, now](const PelmarStreamAccessUnit& unit) {
        if (unit.key) trace(about(unit, "keySent", "lastChunkAccepted"));
        captureStats_.add(unit.records.size(), now - unit.outputAt);
      },
      [this](const PelmarStreamAccessUnit& unit, std::string_view reason) {
        trace(about(unit, "drop", reason));
      });
  releaseS2Retired();
  if (s2_.sendFailed()) return host_.screenFailed("General mode video send failed");
  if (s2_.droppedUnits() != droppedBefore) queue_.requireKeyFrame();

  const bool senderWaits = s2_.needKey() && s2_.idle() && !s2_.fallbackPending();
  if ((senderWaits || queue_.recoveryDue()) && now >= nextKeyRequestAt_) {
    nextKeyRequestAt_ = now + kRealtimeKeySpacing;
    requestKeyFrame("s2Recovery");
  }

  if (s2Reports_.pingDue(now)) {
    sendS2Control({{"kind", "ping"}, {"sequence", s2Reports_.ping(now)}}, /*onlyIfIdle=*/true);
    host_.requestSelectedRoute(
        [this, generation = host_.streamGeneration()](const std::string& route) {
          if (generation == host_.streamGeneration()) takeS2Route(route);
        });
  }
  if (config_.automaticRate) {
    sendQualityNotice(now, config_.settings.longEdge, static_cast<int>(appliedBitrate_),
                      config_.settings.fps, /*onlyIfIdle=*/true);
  }
  pumpAfter(std::max<Microseconds>(std::chrono::ceil<Milliseconds>(delay), Milliseconds(1)),
            s2PumpArmed_);
}

// Holds the encoder back while units wait for the link, so that the next one is made from a newer
// picture rather than queued behind the old ones.
void VideoSender::suspendS2Encoder(PelmarStreamEncoder& encoder, TimePoint now) {
  constexpr Milliseconds kCalmBacklog{250};
  constexpr std::uint64_t kCalmBytes = 16'384;
  constexpr double kCalmExcess = 0.25;
  constexpr Milliseconds kResumeBacklog{90};
  constexpr double kResumeExcess = 0.12;
  constexpr Milliseconds kLongestSuspension{500};
  constexpr Milliseconds kShortestRun{150};
  constexpr Milliseconds kSuspendBacklog{750};
  constexpr Milliseconds kSuspendPressure{120};
  constexpr std::uint64_t kMostQueuedUnits = 6;
  constexpr std::uint64_t kMostQueuedBytes = 0xDF'FFFF;

  const S2Conditions seen = s2Reports_.conditions(now, s2_);
  const Microseconds backlog = s2_.backlogAge(now);
  const double excess = seen.minRtt && std::isfinite(*seen.minRtt) && *seen.minRtt >= 0
                            ? std::max(0.0, seen.historyAge - *seen.minRtt - 0.1)
                            : 0;
  if (backlog <= kCalmBacklog && (seen.undeliveredBytes <= kCalmBytes || excess <= kCalmExcess)) {
    s2PressureSince_.reset();
  } else if (!s2PressureSince_) {
    s2PressureSince_ = now;
  }

  if (s2SuspendedAt_) {
    const Microseconds length = now - *s2SuspendedAt_;
    longestS2Suspension_ = std::max(longestS2Suspension_, length);
    if ((backlog < kResumeBacklog && (seen.undeliveredBytes == 0 || excess < kResumeExcess)) ||
        length >= kLongestSuspension) {
      s2SuspendedAt_.reset();
      s2PressureSince_.reset();
      s2ResumedAt_ = now;
    }
  } else if ((!s2ResumedAt_ || now - *s2ResumedAt_ >= kShortestRun) &&
             (backlog > kSuspendBacklog ||
              (s2PressureSince_ && now - *s2PressureSince_ >= kSuspendPressure))) {
    s2SuspendedAt_ = now;
  }
  if (s2SuspendedAt_) return encoder.setSuspended(true);
  const VideoSendQueue::Load load = queue_.load(now);
  encoder.setSuspended(load.units > kMostQueuedUnits || load.bytes > kMostQueuedBytes);
}

void VideoSender::releaseS2Retired() {
  if (const S2Sender::Retired retired = s2_.takeRetired(); retired.units > 0) {
    queue_.release(retired.units, retired.bytes, retired.deltaBytes);
  }
}

void VideoSender::takeS2Route(const std::string& route) {
  if (terms_.sendPath != SendPath::s2) return;
  if (s2Reports_.takeRoute(route)) s2Rate_.restartOnNewRoute(seconds_of(host_.now()));
}

void VideoSender::sendS2Control(Json message, bool onlyIfIdle) {
  message["sessionID"] = terms_.sessionID;
  message["epoch"] = host_.epoch();
  message["offerID"] = offerID_;
  if (onlyIfIdle && !host_.controlIdle()) return;
  host_.sendControl("windowsS2Control", std::move(message));
}

void VideoSender::handleS2Control(const Json& message) {
  constexpr Seconds kFallbackGrace{5};
  if (terms_.sendPath != SendPath::s2 || !host_.isReady() || !host_.flags().isShowing() ||
      !message.is_object() || json_string(message, "sessionID") != terms_.sessionID ||
      json_string(message, "epoch") != host_.epoch() ||
      json_string(message, "offerID") != offerID_) {
    return;
  }
  const TimePoint now = host_.now();
  const std::optional<std::string> kind = json_string(message, "kind");
  if (kind == "pong") {
    if (const std::optional<std::uint64_t> sequence = json_unsigned(message, "sequence")) {
      s2Reports_.takePong(*sequence, now, s2_);
    }
    return;
  }
  if (kind == "fallbackReady") {
    if (json_unsigned(message, "sequence") != fallbackSequence_ || fallbackSequence_ == 0) return;
    if (s2_.fallbackPending()) {
      s2_.activateFallback();
      s2_.clearHistory();
      s2Reports_.afterFallback(now, s2_.pushedBytes());
    }
    queue_.requireKeyFrame();
    return pumpVideo();
  }
  if (kind != "feedback" || s2_.fallbackPending()) return;
  const std::optional<std::uint64_t> retired = json_unsigned(message, "retired");
  const std::optional<std::uint64_t> received = json_unsigned(message, "received");
  const std::optional<bool> waiting = json_bool(message, "waiting");
  const std::optional<bool> recovery = json_bool(message, "recovery");
  if (!retired || !received || !waiting || !recovery ||
      !s2Reports_.takeFeedback(*retired, *received, now, s2_)) {
    return;
  }
  if (*waiting) {
    trace({.event = "viewerRequest", .reason = "s2Feedback"});
    queue_.requireKeyFrame();
  }
  if (*recovery && !s2_.fallbackActive() && now - s2StartedAt_ >= kFallbackGrace &&
      !s2_.fallbackPending()) {
    s2_.beginFallback();
    releaseS2Retired();
    fallbackSequence_ = s2Reports_.takeSequence();
    nextFallbackNoticeAt_.reset();
  }
  pumpVideo();
}

void VideoSender::pumpRealtime(DataLink& channel, PelmarStreamEncoder& encoder, TimePoint now) {
  // Deadlines are checked even when the channel has nothing to say.
  pumpAfter(kRealtimeTick, tickArmed_);
  if (!nextRealtimeTraceAt_ || now >= *nextRealtimeTraceAt_) {
    nextRealtimeTraceAt_ = now + kRealtimeTraceInterval;
    traceRealtime(now);
  }
  realtimeRate_.decay(now);
  if (realtimeRate_.bitrate() != appliedBitrate_) {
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
  realtime_.sendRealtimeProbe(channel, offerID_, config_.settingsFixed, realtimeRate_.heavyLoss(),
                              now);
  if (queue_.recoveryDue() && now >= nextKeyRequestAt_) {
    nextKeyRequestAt_ = now + kRealtimeKeySpacing;
    requestKeyFrame("realtimeRecovery");
  }
}

RealtimeCounts VideoSender::realtimeCounts() const {
  const RealtimeSender::Counters& counters = realtime_.counters();
  std::uint64_t drops = counters.drops();
  for (const auto& refused : refusals_) drops += refused.load(std::memory_order_relaxed);
  return {counters.keysSent + counters.deltasSent, drops,
          encodedUnits_.load(std::memory_order_relaxed)};
}

void VideoSender::handleRealtimeFeedback(ByteSpan message) {
  if (terms_.sendPath != SendPath::realtime || !host_.isLive() || !host_.flags().isShowing()) {
    return;
  }
  const std::optional<RealtimeReport> report = parse_realtime_report(message, offerID_);
  if (!report) return;
  const TimePoint now = host_.now();
  const std::optional<RealtimeReport>& last = realtime_.lastReport();
  // Before any report the last serial counts as 0, so a report of serial 0 is never news.
  const bool fresh =
      report->serial > (last ? last->serial : 0) && (!last || report->loss >= last->loss);
  realtime_.noteReport(*report, fresh, now);
  realtimeRate_.update(report->serial, report->loss, report->waiting, now,
                       terms_.adaptive ? std::optional(realtimeCounts()) : std::nullopt);
  if (fresh && terms_.adaptive && !config_.settingsFixed) {
    if (const std::optional<std::int64_t> measured = realtime_.measureProbes(*report, now)) {
      realtimeRate_.riseToMeasurement(*measured, now);
    }
  }
  if (report->waiting) {
    trace({.event = "viewerRequest", .reason = "realtimeFeedback"});
    queue_.requireKeyFrame();
  }
  pumpVideo();
}

bool VideoSender::changeBitrate(const VideoConfig& wanted) {
  PelmarStreamEncoder* encoder = producer_.encoder();
  if (!encoder) return false;
  const TimePoint now = host_.now();
  const std::int64_t bitrate = wanted.settings.bitrate;
  const bool turningAutomaticOn = wanted.automaticRate && !config_.automaticRate;
  if (terms_.sendPath == SendPath::s2) {
    S2RateControl record = s2Rate_;
    record.retarget(bitrate, turningAutomaticOn);
    const std::int64_t rate = wanted.automaticRate ? record.bitrate() : bitrate;
    if (rate != appliedBitrate_ && !encoder->setBitrate(static_cast<int>(rate))) return false;
    s2Rate_ = record;
    appliedBitrate_ = rate;
    encoderBitrate_ = static_cast<int>(rate);
    nextS2RateAt_ = {};
    s2_.pacer().setRate(rate, now);
    return true;
  }
  const std::int64_t applied =
      wanted.settingsFixed ? bitrate : std::min(bitrate, realtimeRate_.bitrate());
  if (applied != appliedBitrate_ && !encoder->setBitrate(static_cast<int>(applied))) return false;
  bitrate_clamp(realtimeRate_, bitrate, applied, wanted.settingsFixed, now, realtimeCounts());
  appliedBitrate_ = applied;
  encoderBitrate_ = static_cast<int>(applied);
  queue_.setRealtimeBudget(applied);
  if (!wanted.automaticRate) {
    producer_.setCaptureRate(wanted.settings.fps);
    return true;
  }
  if (turningAutomaticOn) {
    rate_.configure(wanted.settings, /*keep=*/false, now);
  } else {
    rate_.setTargetBitrate(wanted.settings.bitrate);
  }
  rate_.setBitrate(applied);
  return true;
}

int VideoSender::adaptiveBitrate() const {
  return terms_.sendPath == SendPath::reliable ? 0 : static_cast<int>(appliedBitrate_);
}

void VideoSender::traceRealtime(TimePoint now) const {
  const std::optional<RealtimeReport>& report = realtime_.lastReport();
  const RealtimeSender::Counters& counters = realtime_.counters();
  const auto refused = [this](Admission reason) {
    return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  };
  std::uint64_t allRefused = 0;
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
  if (!lastSample_.is_object() || now - lastSampledAt_ >= kSampleLifetime ||
      !json_string_equals(lastSample_, "windowsEpoch", host_.epoch())) {
    return -1;
  }
  const auto found = lastSample_.find("windowsVideoBitrateBps");
  if (found == lastSample_.end() || !found->is_number()) return -1;
  const double bitsPerSecond = found->get<double>();
  if (!(bitsPerSecond >= 0)) return -1;
  return static_cast<std::int32_t>(
      std::min(bitsPerSecond, double(std::numeric_limits<std::int32_t>::max())));
}

void VideoSender::stepAutomaticRate(PelmarStreamEncoder& encoder, TimePoint now) {
  pumpAfter(kAutomaticTick, tickArmed_);
  const VideoSettings decision = rate_.automaticStep(now, queue_.oldestAge(now));
  traceVideoGeometry(now, decision.longEdge);
  if (decision.bitrate != encoderBitrate_) {
    if (encoder.setBitrate(decision.bitrate)) {
      encoderBitrate_ = decision.bitrate;
    } else {
      rate_.freezeAt(encoderBitrate_);
    }
  }
  producer_.setCaptureRate(decision.fps);
  sendQualityNotice(now, decision.longEdge, encoderBitrate_, decision.fps);
}

void VideoSender::sendQualityNotice(TimePoint now, int longEdge, int bitrate, int fps,
                                    bool onlyIfIdle) {
  // A notice held back by a busy channel goes at its first idle moment, not a second later.
  if (now < nextQualityNoticeAt_ || (onlyIfIdle && !host_.controlIdle())) return;
  nextQualityNoticeAt_ = now + kQualityNoticeInterval;
  Json notice = {{"sessionID", terms_.sessionID},
                 {"epoch", host_.epoch()},
                 {"longEdge", longEdge},
                 {"bitrate", bitrate},
                 {"fps", fps}};
  host_.sendControl("windowsAutomaticQuality", std::move(notice));
}

void VideoSender::traceVideoGeometry(TimePoint now, int longEdge) {
  if (now < nextGeometryTraceAt_ && longEdge == tracedLongEdge_) return;
  nextGeometryTraceAt_ = now + kGeometryTraceInterval;
  tracedLongEdge_ = longEdge;
  const PixelSize size = producer_.encodeSize();
  trace_event(ConnectionEvent::screenAutoCurrentEdge, config_.settings.longEdge);
  trace_event(ConnectionEvent::screenAutoRecommendedEdge, longEdge);
  // The controller changes only the bitrate, so it has no reason for a size to give.
  trace_event(ConnectionEvent::screenAutoReason, 0);
  trace_event(ConnectionEvent::screenAutoEncodeUS, static_cast<int>(rate_.encodeTime(now).count()));
  trace_event(ConnectionEvent::screenAutoDecodeUS, static_cast<int>(rate_.decodeTime(now).count()));
  trace_event(ConnectionEvent::screenAutoPixelWidth, size.width);
  trace_event(ConnectionEvent::screenAutoPixelHeight, size.height);
}

void VideoSender::pumpAfter(Microseconds delay, bool& armed) {
  if (std::exchange(armed, true)) return;
  host_.post(
      [this, &armed] {
        armed = false;
        pumpVideo();
      },
      delay);
}

bool VideoSender::requestKeyFrame(std::string_view reason) {
  PelmarStreamEncoder* encoder = producer_.encoder();
  if (!encoder) return false;
  trace({.event = "keyRequest", .reason = reason});
  return encoder->requestKeyFrame();
}

void VideoSender::handleAutomaticFeedback(const ViewerFeedback& feedback) {
  rate_.handleAutomaticFeedback(feedback, host_.now());
}

void VideoSender::sendStatistics() {
  if (!terms_.streamVideo || !host_.announced() || !host_.isLive() || !host_.flags().isShowing()) {
    return;
  }
  const TimePoint now = host_.now();
  std::optional<Json> sample =
      captureStats_.sample(now, {host_.trackID(), host_.epoch(), config_.settings.fps,
                                 comparisonBitrate_.value_or(encoderBitrate_)});
  if (!sample) return;
  if (const auto& measured = realtime_.lastMeasurement();
      measured && !config_.settingsFixed && measured->at <= now &&
      now - measured->at < kProbeMeasurementAge) {
    Json& figures = *sample;
    figures["windowsReceivedVideoBitrateBps"] = measured->videoBitrate;
    figures["windowsReceivedProbeBitrateBps"] = measured->probeBitrate;
    figures["windowsReceivedProbePackets"] = measured->packets;
    figures["windowsDeliveredBitrateBps"] = measured->totalBitrate;
  }
  trace({.event = "sample",
         .reason = path_name(terms_.sendPath),
         .encodedFPS = sample->at("windowsEncodedFPS"),
         .sentFPS = sample->at("windowsSendFPS"),
         .bitrateBps = sample->at("windowsVideoBitrateBps"),
         .sampleSeconds = sample->at("windowsSampleSeconds")});
  lastSample_ = *sample;
  lastSampledAt_ = now;
  if (terms_.statistics) host_.sendControlIfIdle("videoTiming", *sample);
}

VideoSendQueue::SettingChange VideoSender::setSetting(std::string_view name, std::uint32_t value) {
  const VideoSendQueue::SettingChange change = queue_.setSetting(name, value);
  rate_.setLimits(queue_.video_state_snapshot());
  return change;
}

void VideoSender::trace(ScreenFrameTraceRecord record) const {
  record.peer = terms_.peerNumber;
  record.generation = host_.streamGeneration();
  trace_screen_frame(record);
}

}  // namespace pelmar
