#pragma once

#include <array>
#include <atomic>

#include "video/encode/stream_encoder.h"
#include "video/screen_host.h"
#include "video/send/realtime_sender.h"
#include "video/send/reliable_sender.h"
#include "video/send/s2_rate_control.h"
#include "video/send/s2_reports.h"
#include "video/send/s2_sender.h"
#include "video/send/video_rate_state.h"
#include "video/video_config.h"

namespace pelmar {

// Everything between the encoder's output and the video channel: admission, sending, the automatic
// bitrate and the statistics. Peer thread only, except where it says otherwise.
class VideoSender {
 public:
  // The stream's other end, as far as the sender steers it.
  class Producer {
   public:
    virtual ~Producer() = default;
    // Null while there is none.
    virtual PelmarStreamEncoder* encoder() const = 0;
    virtual PixelSize encodeSize() const = 0;
    virtual void setCaptureRate(int fps) = 0;
  };

  VideoSender(const ScreenTerms& terms, const VideoConfig& config, ScreenHost& host,
              Producer& producer);

  // Begins a stream under a new offer id. Returns the bitrate to start the encoder with.
  int beginStream(bool keepAutomaticRate);
  void dropUnsent();
  void restartStatistics();
  void resume(Microseconds pauseLength);

  // On the capture's thread.
  void countCaptured() { captureStats_.addCaptured(); }
  // Both on the encoder's thread.
  void handleEncodedUnit(PelmarStreamAccessUnit unit);
  bool hasInputCapacity(std::uint64_t inFlight);

  void pumpVideo();
  bool requestKeyFrame(std::string_view reason);
  void handleAutomaticFeedback(const ViewerFeedback& feedback);
  // A binary message on the realtime channel.
  void handleRealtimeFeedback(ByteSpan message);
  // One "windowsS2Control" message.
  void handleS2Control(const Json& message);
  // A change of bitrate, of the automatic rate or of fixing the settings, made to the S2 or an
  // adaptive realtime stream without restarting it. `wanted` becomes the configuration once this
  // returns true; on false the encoder refused the bitrate and nothing changed.
  bool changeBitrate(const VideoConfig& wanted);
  // The realtime or S2 controller's rate; 0 on the reliable path.
  int adaptiveBitrate() const;
  // The S2 path's controller, for the statistics.
  void sendStatistics();
  // While a comparison run holds the encoder at its own bitrate, the statistics report that one.
  void setComparisonBitrate(std::optional<int> bitrate) { comparisonBitrate_ = bitrate; }

  VideoSendQueue::SettingChange setSetting(std::string_view name, std::uint32_t value);
  VideoSendQueue& queue() { return queue_; }
  // The automatic bitrate forgets what it measured, as after a change it did not make.
  void restartAutomaticRate() {
    if (config_.automaticRate) rate_.reset(host_.now());
  }
  S2Settings settings() const { return queue_.video_state_snapshot(); }
  const std::string& offerID() const { return offerID_; }
  // Null until a second of the capture has passed.
  const Json& lastSample() const { return lastSample_; }
  TimePoint lastSampledAt() const { return lastSampledAt_; }

  // Any thread. Fills in the peer and the generation.
  void trace(ScreenFrameTraceRecord record) const;

 private:
  void takeUnit(PelmarStreamAccessUnit unit, std::uint64_t generation, TimePoint postedAt);
  void pumpReliable(DataLink& channel, PelmarStreamEncoder& encoder, TimePoint now);
  void takeS2Unit(PelmarStreamAccessUnit unit);
  void sendS2Control(Json message, bool onlyIfIdle);
  void pumpS2(PelmarStreamEncoder& encoder, TimePoint now);
  void resumeS2(Microseconds pauseLength);
  void suspendS2Encoder(PelmarStreamEncoder& encoder, TimePoint now);
  void releaseS2Retired();
  void takeS2Route(const std::string& route);
  void pumpRealtime(DataLink& channel, PelmarStreamEncoder& encoder, TimePoint now);
  void traceRealtime(TimePoint now) const;
  // What the last statistics sample of this stream measured being sent, -1 when it is stale.
  std::int32_t sentBitrateForTrace(TimePoint now) const;
  RealtimeCounts realtimeCounts() const;
  // On the encoder's thread.
  void countRefusal(Admission reason);
  void stepAutomaticRate(PelmarStreamEncoder& encoder, TimePoint now);
  void sendQualityNotice(TimePoint now, int longEdge, int bitrate, int fps,
                         bool onlyIfIdle = false);
  void traceVideoGeometry(TimePoint now, int longEdge);
  void pumpAfter(Microseconds delay, bool& armed);

  const ScreenTerms& terms_;
  const VideoConfig& config_;
  ScreenHost& host_;
  Producer& producer_;
  VideoSendQueue queue_;
  SendStats captureStats_;
  VideoRateState rate_;
  ReliableSender reliable_;
  RealtimeSender realtime_;
  RealtimeFeedbackState realtimeRate_;
  S2Sender s2_;
  S2RateControl s2Rate_;
  S2Reports s2Reports_;
  bool s2PumpArmed_ = false;
  TimePoint nextS2RateAt_;
  TimePoint s2StartedAt_;
  std::uint64_t fallbackSequence_ = 0;
  std::optional<TimePoint> nextFallbackNoticeAt_;
  // Units wait between the encoder and the viewer.
  std::optional<TimePoint> s2PressureSince_;
  // The encoder is held back until the link has caught up.
  std::optional<TimePoint> s2SuspendedAt_;
  std::optional<TimePoint> s2ResumedAt_;
  Microseconds longestS2Suspension_{};
  // The realtime or S2 rate the encoder was last given.
  std::int64_t appliedBitrate_ = 0;
  std::optional<TimePoint> nextRealtimeTraceAt_;
  // The realtime path's: raised on the encoder's thread, cleared when a stream begins.
  std::atomic<std::uint64_t> encodedUnits_ = 0;
  std::atomic<std::uint64_t> largestKeyUnit_ = 0;
  std::array<std::atomic<std::uint64_t>, 7> refusals_{};

  std::string offerID_;
  int encoderBitrate_ = 0;
  std::optional<int> comparisonBitrate_;
  std::atomic<bool> hadInputCapacity_ = true;
  bool pumping_ = false;
  bool tickArmed_ = false;
  bool retryArmed_ = false;
  TimePoint nextKeyRequestAt_;
  TimePoint nextQualityNoticeAt_;
  TimePoint nextGeometryTraceAt_;
  int tracedLongEdge_ = 0;
  Json lastSample_;
  TimePoint lastSampledAt_;
};

}  // namespace pelmar
