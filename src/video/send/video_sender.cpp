#include "video/send/video_sender.h"

#include "base/error.h"
#include "base/scope_exit.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Milliseconds kSlowWork{40};
constexpr Milliseconds kAutomaticTick{50};
constexpr Milliseconds kFullQueueRetry{12};
constexpr Seconds kQualityNoticeInterval{1};
constexpr Seconds kGeometryTraceInterval{5};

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

}  // namespace

VideoSender::VideoSender(const ScreenTerms& terms, const VideoConfig& config, ScreenHost& host,
                         Producer& producer)
    : terms_(terms),
      config_(config),
      host_(host),
      producer_(producer),
      reliable_(queue_, stats_, [this](ScreenFrameTraceRecord record) { trace(record); }) {}

int VideoSender::beginStream(bool keepAutomaticRate) {
  require(terms_.sendPath == SendPath::reliable,
          "This video mode is unavailable. Select the default mode.");
  dropUnsent();
  offerID_ = ascii_lower(new_session_id());
  encoderBitrate_ = config_.settings.bitrate;
  if (config_.automaticRate) {
    rate_.configure(config_.settings, keepAutomaticRate, host_.now());
    encoderBitrate_ = rate_.lastDecision().bitrate;
  }
  return encoderBitrate_;
}

void VideoSender::dropUnsent() {
  reliable_.clear();
  queue_.clear();
}

void VideoSender::restartStatistics() {
  lastSample_ = nullptr;
  lastSampledAt_ = {};
  stats_.restart(host_.now());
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
  if (unit.key) trace(about(unit, "keyEncoded", "encoderOutput"));
  if (flags.isShowing()) stats_.addEncoded(unit.encodeTime, unit.outputAt - unit.capturedAt);
  rate_.addEncoded(unit.encodeTime, unit.outputAt);
  if (flags.over || !flags.isShowing()) return trace(about(unit, "drop", why_not_showing(flags)));

  const TimePoint now = host_.now();
  VideoSendQueue::Load load;
  const Admission answer =
      queue_.admit(unit.key, unit.records.size(), now, /*forReliable=*/true, &load);
  if (answer != Admission::admitted) {
    return trace(about(unit, "drop", drop_reason(answer, unit.key), load));
  }
  // Shared, because a task must be copyable and the bytes must not be copied.
  const auto held = std::make_shared<PelmarStreamAccessUnit>(std::move(unit));
  host_.post([=, this] { takeUnit(std::move(*held), generation, now); }, {});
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
  reliable_.push(std::move(unit), now);
  pumpVideo();
}

void VideoSender::pumpVideo() {
  // Sending can call back into here.
  if (pumping_ || !host_.isLive() || !host_.flags().isShowing()) return;
  DataLink* channel = host_.videoChannel();
  PelmarStreamEncoder* encoder = producer_.encoder();
  if (!channel || !encoder) return;

  pumping_ = true;
  const ScopeExit done([this] { pumping_ = false; });
  const TimePoint now = host_.now();
  if (config_.automaticRate) stepAutomaticRate(*encoder, now);
  pumpReliable(*channel, *encoder, now);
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
    nextKeyRequestAt_ = now + Milliseconds(queue_.settings().recoveryIntervalMs);
    requestKeyFrame("reliableRecovery");
  }
  if (reliable_.stoppedDraining(now, host_.connectedAt())) {
    host_.screenFailed("Video transport stopped draining");
  }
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

  if (now < nextQualityNoticeAt_) return;
  nextQualityNoticeAt_ = now + kQualityNoticeInterval;
  host_.sendControl("windowsAutomaticQuality", {{"sessionID", terms_.sessionID},
                                                {"epoch", host_.epoch()},
                                                {"longEdge", decision.longEdge},
                                                {"bitrate", encoderBitrate_},
                                                {"fps", decision.fps}});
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
  const std::optional<Json> sample =
      stats_.sample(now, {host_.trackID(), host_.epoch(), config_.settings.fps, encoderBitrate_});
  if (!sample) return;
  trace({.event = "sample",
         .reason = "reliable",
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
  rate_.setLimits(queue_.settings());
  return change;
}

void VideoSender::trace(ScreenFrameTraceRecord record) const {
  record.peer = terms_.peerNumber;
  record.generation = host_.streamGeneration();
  trace_screen_frame(record);
}

}  // namespace pelmar
