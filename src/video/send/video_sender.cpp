#include "video/send/video_sender.h"

#include <algorithm>

#include "base/error.h"
#include "base/scope_exit.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/trace.h"
#include "protocol/video_packets.h"
#include "video/send/realtime_rate.h"
#include "video/send/video_sender_shared.h"

namespace pelmar {

using namespace video_sender;

namespace {

constexpr Milliseconds kSlowWork{40};
constexpr Milliseconds kAutomaticTick{50};
constexpr Milliseconds kFullQueueRetry{12};
constexpr Seconds kQualityNoticeInterval{1};
constexpr Seconds kGeometryTraceInterval{5};
// The probes' measurement goes out with the statistics while it is this fresh.
constexpr Seconds kProbeMeasurementAge{5};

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
  if (terms_.sendPath == SendPath::s2) {
    resumeS2(pauseLength);
  } else if (config_.automaticRate) {
    rate_.reset(now);
  }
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
