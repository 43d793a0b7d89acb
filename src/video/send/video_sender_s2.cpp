// The S2 path of the video sender: its units, its pump, holding the encoder back, the fallback to
// the reliable channel and the viewer's "windowsS2Control" messages.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "video/send/video_sender.h"
#include "video/send/video_sender_shared.h"

namespace pelmar {

using namespace video_sender;

void VideoSender::takeS2Unit(PelmarStreamAccessUnit unit) {
  // Only while the viewer switches channels is there nowhere to send to; in fallback the units go
  // on the reliable channel.
  const bool switching = s2_.fallbackPending();
  // The size, the key flag and the trace record are taken before the move, because the unit can't
  // be relied on after push.
  const std::uint64_t size = unit.records.size();
  const bool key = unit.key;
  ScreenFrameTraceRecord record = about(unit, "drop", switching ? "s2Fallback" : "s2Rejected");
  if (!switching && s2_.push(std::move(unit))) return pumpVideo();
  trace(record);
  // The unit still counts in the queue's load, so a drop here has to give that back. A delta of
  // 5,000 bytes releases 1, 5,000 and 5,000; a key unit of that size releases 0 delta bytes.
  queue_.release(1, size, key ? 0 : size);
  // Deltas that follow build on the lost unit, so the stream can only go on from a key unit.
  queue_.requireKeyFrame();
}

void VideoSender::pumpS2(PelmarStreamEncoder& encoder, TimePoint now) {
  constexpr Milliseconds kBlocked{20};
  constexpr Milliseconds kRateRetry{500};
  constexpr Seconds kRefusedRateRetry{5};
  // Until the viewer answers with "fallbackReady", nothing is sent and the encoder is held. The
  // notice is repeated each second with the same sequence, and the state is looked at again every
  // 20 ms.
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
  // After the fallback the same S2 sender writes to the video channel instead. A channel that is
  // not there yet is looked for again in 20 ms.
  DataLink* channel = s2_.fallbackActive() ? host_.videoChannel() : host_.s2Channel();
  if (!channel) return pumpAfter(kBlocked, s2PumpArmed_);

  suspendS2Encoder(encoder, now);
  if (config_.automaticRate) s2Rate_.step(seconds_of(now), s2Reports_.conditions(now, s2_));
  const std::int64_t target = config_.automaticRate ? s2Rate_.bitrate() : config_.settings.bitrate;
  // After an accepted change the next one waits 500 ms, so if the target moves several times in
  // between, only the latest reaches the encoder. A refusal leaves appliedBitrate_ as it was; the
  // target then still differs and is tried again after 5 s.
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
  // A higher count means that this pass dropped something that later deltas may need.
  if (s2_.droppedUnits() != droppedBefore) queue_.requireKeyFrame();

  const bool senderWaits = s2_.needKey() && s2_.idle() && !s2_.fallbackPending();
  if ((senderWaits || queue_.recoveryDue()) && now >= nextKeyRequestAt_) {
    nextKeyRequestAt_ = now + kKeyRequestSpacing;
    requestKeyFrame("s2Recovery");
  }

  if (s2Reports_.pingDue(now)) {
    sendS2Control({{"kind", "ping"}, {"sequence", s2Reports_.ping(now)}}, /*onlyIfIdle=*/true);
    // The route may arrive after another stream has begun, so the generation of the asking stream
    // is kept and compared before the answer is used.
    host_.requestSelectedRoute(
        [this, generation = host_.streamGeneration()](const std::string& route) {
          if (generation == host_.streamGeneration()) takeS2Route(route);
        });
  }
  if (config_.automaticRate) {
    sendQualityNotice(now, config_.settings.longEdge, static_cast<int>(appliedBitrate_),
                      config_.settings.fps, /*onlyIfIdle=*/true);
  }
  // Rounding up keeps the pump from waking before the sender is due, and the floor of 1 ms keeps
  // it from posting itself without delay. 3.4 ms becomes 4 ms, and 0 becomes 1 ms.
  pumpAfter(std::max<Microseconds>(std::chrono::ceil<Milliseconds>(delay), Milliseconds(1)),
            s2PumpArmed_);
}

// What waited through a pause did not wait for the link: the times move on by the pause, the
// pressure and the suspension that it would seem to cause are forgotten, and the encoder runs.
void VideoSender::resumeS2(Microseconds pauseLength) {
  const Microseconds pause = std::max(pauseLength, Microseconds{});
  s2_.discountPause(pause);
  s2Reports_.discountPause(pause);
  s2Rate_.discountPause(seconds_of(pause));
  s2StartedAt_ += pause;
  // The default time means that a change may go out at once, so it is not moved.
  if (nextS2RateAt_ != TimePoint{}) nextS2RateAt_ += pause;
  s2PressureSince_.reset();
  s2SuspendedAt_.reset();
  s2ResumedAt_.reset();
  if (PelmarStreamEncoder* encoder = producer_.encoder()) encoder->setSuspended(false);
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
  // The excess, in seconds, is the age of the history beyond the best round trip and a margin of
  // 0.1. An age of 0.5 with a round trip of 0.05 gives 0.35, which is above the calm limit.
  // Without a usable round trip it is 0, and the backlog alone decides.
  const double excess = seen.minRtt && std::isfinite(*seen.minRtt) && *seen.minRtt >= 0
                            ? std::max(0.0, seen.historyAge - *seen.minRtt - 0.1)
                            : 0;
  // Pressure starts with a backlog over 250 ms, or with more than 16,384 undelivered bytes
  // together with an excess over 0.25. It keeps the time it began, so its length can be measured
  // below.
  if (backlog <= kCalmBacklog && (seen.undeliveredBytes <= kCalmBytes || excess <= kCalmExcess)) {
    s2PressureSince_.reset();
  } else if (!s2PressureSince_) {
    s2PressureSince_ = now;
  }

  // The limits for letting go are lower than those for calm, so the encoder doesn't flip at one
  // threshold. The cap of 500 ms lets it run again even if the backlog never clears.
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
    // With steady pressure from 0 ms, the encoder is held from about 120 ms to 620 ms at the
    // latest, and again no sooner than 770 ms. A backlog over 750 ms skips the wait of 120 ms, but
    // not the shortest run of 150 ms.
    s2SuspendedAt_ = now;
  }
  if (s2SuspendedAt_) return encoder.setSuspended(true);
  const VideoSendQueue::Load load = queue_.load(now);
  // Even without a suspension, seven queued units hold the encoder, while six let it run if the
  // bytes also fit. This is worked out on each pass, so it lifts by itself.
  encoder.setSuspended(load.units > kMostQueuedUnits || load.bytes > kMostQueuedBytes);
}

// Units that the S2 sender has finished with stay in the queue's load until this runs, and
// suspendS2Encoder reads that load.
void VideoSender::releaseS2Retired() {
  if (const S2Sender::Retired retired = s2_.takeRetired(); retired.units > 0) {
    queue_.release(retired.units, retired.bytes, retired.deltaBytes);
  }
}

void VideoSender::takeS2Route(const std::string& route) {
  if (terms_.sendPath != SendPath::s2) return;
  if (s2Reports_.takeRoute(route)) s2Rate_.restartOnNewRoute(seconds_of(host_.now()));
}

// Stamps the three fields that handleS2Control demands of the viewer's messages. With onlyIfIdle a
// message is given up, not kept for later, when the control channel is busy.
void VideoSender::sendS2Control(Json message, bool onlyIfIdle) {
  message["sessionID"] = terms_.sessionID;
  message["epoch"] = host_.epoch();
  message["offerID"] = offerID_;
  if (onlyIfIdle && !host_.controlIdle()) return;
  host_.sendControl("windowsS2Control", std::move(message));
}

// A missing identifier fails the comparison just as a wrong one does, so messages of an earlier
// offer or epoch change nothing.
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
    // Sequence 0 means that no fallback has begun, so an answer carrying 0 is not taken for one.
    if (json_unsigned(message, "sequence") != fallbackSequence_ || fallbackSequence_ == 0) return;
    // A repeated answer finds the fallback no longer pending. It leaves the history alone and only
    // asks for a key unit again.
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
  // The reports take the feedback only when all four fields are there, so an incomplete message
  // leaves no trace.
  if (!retired || !received || !waiting || !recovery ||
      !s2Reports_.takeFeedback(*retired, *received, now, s2_)) {
    return;
  }
  if (*waiting) {
    trace({.event = "viewerRequest", .reason = "s2Feedback"});
    queue_.requireKeyFrame();
  }
  // A wish to recover 3 s after the start is passed over; from 5 s on it is followed. resumeS2
  // moves the start, so a pause it covers does not use up this time.
  if (*recovery && !s2_.fallbackActive() && now - s2StartedAt_ >= kFallbackGrace &&
      !s2_.fallbackPending()) {
    s2_.beginFallback();
    releaseS2Retired();
    fallbackSequence_ = s2Reports_.takeSequence();
    // With no time set, the pump below sends the first notice at once.
    nextFallbackNoticeAt_.reset();
  }
  pumpVideo();
}

}  // namespace pelmar
