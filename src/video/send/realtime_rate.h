#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace pelmar {

// What the sender itself counted when a report arrived, for an adaptive stream.
struct RealtimeCounts {
  std::uint64_t sentFrames = 0;
  // Frames that never reached the wire whole: late, chain-broken or refused at admission.
  std::uint64_t drops = 0;
  std::uint64_t encodedUnits = 0;
};

// The realtime path's bitrate, steered by the viewer's "realtimeFeedback" reports. The viewer's
// counts are outside input: every difference and product saturates. Peer thread only; the time is
// passed in.
class RealtimeFeedbackState {
 public:
  static constexpr std::int64_t kMinBitrate = 1'000'000;
  static constexpr std::int64_t kMaxBitrate = 100'000'000;

  // For a stream that begins now.
  void reset(std::int64_t configuredBitrate, bool adaptive, bool frozen, TimePoint now);

  // One report. `counts` only on an adaptive stream. Returns the bitrate.
  std::int64_t update(std::uint64_t serial, std::uint64_t loss, bool waiting, TimePoint now,
                      std::optional<RealtimeCounts> counts);
  // No report for a while: the link may be gone.
  void decay(TimePoint now);
  // The probes measured `total` bits a second; `mayRise` when nothing spoke against it.
  void riseToMeasurement(std::int64_t total, TimePoint now);

  std::int64_t bitrate() const { return bitrate_; }
  std::int64_t maxBitrate() const { return maxBitrate_; }
  bool frozen() const { return frozen_; }
  bool adaptive() const { return adaptive_; }
  // Two heavy losses in a row: the probes keep quiet.
  bool heavyLoss() const { return heavyLossCount_ >= 2; }

  // The viewer chose `bitrate` for the stream that runs, of which the encoder took `applied`. The
  // loss window starts again from `counts`.
  friend void bitrate_clamp(RealtimeFeedbackState& state, std::int64_t bitrate,
                            std::int64_t applied, bool frozen, TimePoint now,
                            const RealtimeCounts& counts);

 private:
  void checkHeavyLoss(const RealtimeCounts& counts, std::uint64_t loss, bool waiting,
                      TimePoint now);
  // True when it cut.
  bool closeLossWindow(const RealtimeCounts& counts, std::uint64_t previousLoss, std::uint64_t loss,
                       TimePoint now, std::uint64_t& lostInWindow);

  std::int64_t maxBitrate_ = kMaxBitrate;
  std::int64_t bitrate_ = 6'000'000;
  int goodReports_ = 0;
  bool adaptive_ = false;
  bool frozen_ = false;
  std::uint64_t lastSerial_ = 0;
  std::uint64_t lastLoss_ = 0;
  TimePoint lastReportTime_;
  TimePoint lastChangeTime_;

  struct LossWindow {
    TimePoint start;
    std::uint64_t sentAtStart = 0;
    std::uint64_t sentAtLastReport = 0;
    std::uint64_t dropsAtStart = 0;
    std::uint64_t encodedAtStart = 0;
    std::uint64_t loss = 0;
  } window_;

  struct HeavyLossSample {
    RealtimeCounts counts;
    std::uint64_t loss = 0;
    std::optional<TimePoint> at;
  } sample_;
  int heavyLossCount_ = 0;
  bool cleanWindow_ = false;
};

// Saturating, for counts that come from the viewer.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a × b / c without overflow, capped at `cap`.
std::int64_t scaled_rate(std::uint64_t a, std::int64_t b, std::int64_t c, std::int64_t cap);

}  // namespace pelmar
