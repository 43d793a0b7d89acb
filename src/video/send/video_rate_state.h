#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "protocol/video_settings.h"
#include "video/send/video_send_queue.h"

namespace pelmar {

// One "windowsAutomaticFeedback" report.
struct ViewerFeedback {
  std::int64_t sequence = 0;
  Microseconds decodeTime{};
  // How often the viewer reports.
  Microseconds period{};
  TimePoint arrivedAt;
  // All the video that has arrived so far. Not negative.
  std::optional<std::int64_t> videoBytes;
};

// The automatic bitrate: it falls while units wait in the send queue and climbs while they do not.
// Any thread.
class VideoRateState {
 public:
  // Turns the controller on. With `keep` it goes on from the bitrate that it had reached.
  void configure(const VideoSettings& settings, bool keep, TimePoint now);
  // Forgets what was measured, for a stream that goes on after a pause.
  void reset(TimePoint now);
  void setLimits(const S2Settings& settings);
  // The viewer lowered or raised the ceiling of the automatic bitrate.
  void setTargetBitrate(int bitrate);
  // The encoder refused a change and stays at `bitrate` until the next `configure`.
  void freezeAt(int bitrate);
  // Another controller owns the bitrate: this one keeps it and changes only frame rate and size.
  void setBitrate(std::int64_t bitrate);

  void addEncoded(Microseconds encodeTime, TimePoint outputAt);
  void handleAutomaticFeedback(const ViewerFeedback& feedback, TimePoint now);

  // The report of the highest sequence so far, if any.
  std::optional<ViewerFeedback> lastFeedback() const;

  VideoSettings automaticStep(TimePoint now, Microseconds queueAge);
  VideoSettings lastDecision() const;

  // Smoothed; zero when there is no recent one.
  Microseconds encodeTime(TimePoint now) const;
  Microseconds decodeTime(TimePoint now) const;

 private:
  // A running average that starts afresh after a silence.
  class SmoothedTime {
   public:
    void add(Microseconds time, TimePoint now, double weight);
    Microseconds recent(TimePoint now) const;

   private:
    Microseconds value_{};
    TimePoint at_;
  };

  struct Reading {
    std::int64_t value = 0;
    TimePoint at;
  };

  struct Measurements {
    std::optional<TimePoint> steppedAt;
    std::optional<TimePoint> calmSince;
    Microseconds pressure{};
    bool encodedSinceStep = false;
    SmoothedTime encodeTime;
    SmoothedTime decodeTime;
    std::optional<Reading> receivedBytes;
    std::optional<Reading> receiveRate;
  };

  void measureReceiveRate(std::int64_t videoBytes, TimePoint now);
  void cut(TimePoint now);
  bool mayRaise(TimePoint now) const;

  mutable std::mutex mutex_;
  bool automatic_ = false;
  bool changesAllowed_ = false;
  bool changesPaused_ = false;
  VideoSettings current_;
  int maxBitrate_ = 0;
  S2Settings limits_;
  std::optional<TimePoint> changedAt_;
  std::optional<TimePoint> cutAt_;
  std::int64_t feedbackSequence_ = 0;
  std::optional<ViewerFeedback> lastFeedback_;
  Measurements measured_;
};

}  // namespace pelmar
