/*
 * Turns viewer reports, the sender's counts, silence and probe measurements into one bitrate
 * between 1 and 100 Mbit/s. On an adaptive stream with counts, a report feeds two separate
 * measurements: a heavy-loss counter, which holds back measured rises, and a loss window, which
 * makes the cuts. Every change stamps lastChangeTime_, so a step made for one reason also delays
 * the next rise or decay. A frozen rate moves only through reset or bitrate_clamp.
 */
#include "video/send/realtime_rate.h"

#include <algorithm>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// One microsecond short of 100 ms because the check refuses equality: a report exactly 100 ms
// after the last one counts. The other limits ending in 999 work the same way.
constexpr Microseconds kReportSpacing{99'999};
constexpr Microseconds kLossWindow{1'999'999};
constexpr Microseconds kHeavyLossSpacing{1'999'999};
constexpr Microseconds kSilence{1'500'000};
constexpr Microseconds kDecaySpacing{1'000'000};
constexpr Microseconds kPlainCutSpacing{249'999};
constexpr Microseconds kMeasuredRiseSpacing{499'999};
constexpr int kGoodReportsBeforeRise = 7;

// frames ≤ 4 × lost, without the product.
constexpr bool mostly_lost(std::uint64_t frames, std::uint64_t lost) {
  // Rounds the quarter up: of 10 frames, 3 lost are enough and 2 are not. Zero frames would pass
  // as mostly lost, so callers first ask for more than 7.
  return lost >= frames / 4 + (frames % 4 != 0);
}

}  // namespace

std::int64_t scaled_rate(std::uint64_t a, std::int64_t b, std::int64_t c, std::int64_t cap) {
  if (c <= 0) return cap;
  // 128 bits hold the full product, so only the quotient needs the cap. b must not be negative,
  // since the cast would make it huge.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(a) * static_cast<std::uint64_t>(b);
  const unsigned __int128 rate = product / static_cast<std::uint64_t>(c);
  return rate >= static_cast<unsigned __int128>(cap) ? cap : static_cast<std::int64_t>(rate);
}

void bitrate_clamp(RealtimeFeedbackState& state, std::int64_t bitrate, std::int64_t applied,
                   bool frozen, TimePoint now, const RealtimeCounts& counts) {
  using State = RealtimeFeedbackState;
  // The ceiling comes first because the rate is held to it: 20 Mbit/s chosen with 25 applied gives
  // 20. The last serial and loss total stay, so later reports are still compared with them.
  state.maxBitrate_ = std::clamp(bitrate, State::kMinBitrate, State::kMaxBitrate);
  state.bitrate_ = std::min(state.maxBitrate_, std::max(applied, State::kMinBitrate));
  state.frozen_ = state.adaptive_ && frozen;
  state.goodReports_ = 0;
  state.lastReportTime_ = now;
  state.lastChangeTime_ = now;
  state.window_ = {.start = now,
                   .sentAtStart = counts.sentFrames,
                   .sentAtLastReport = counts.sentFrames,
                   .dropsAtStart = counts.drops,
                   .encodedAtStart = counts.encodedUnits};
  state.sample_ = {.counts = counts, .loss = state.lastLoss_, .at = now};
}

void RealtimeFeedbackState::reset(std::int64_t configuredBitrate, bool adaptive, bool frozen,
                                  TimePoint now) {
  adaptive_ = adaptive;
  frozen_ = adaptive && frozen;
  maxBitrate_ = std::clamp(configuredBitrate, kMinBitrate, kMaxBitrate);
  // A frozen stream starts at its ceiling; the others start at 15 or 6 Mbit/s at most and climb
  // from there.
  bitrate_ = frozen_ ? maxBitrate_
                     : std::min<std::int64_t>(maxBitrate_, adaptive ? 15'000'000 : 6'000'000);
  goodReports_ = 0;
  lastSerial_ = 0;
  lastLoss_ = 0;
  lastReportTime_ = now;
  lastChangeTime_ = now;
  window_ = {.start = now};
  sample_ = {};
  heavyLossCount_ = 0;
  cleanWindow_ = false;
}

std::int64_t RealtimeFeedbackState::update(std::uint64_t serial, std::uint64_t loss, bool waiting,
                                           TimePoint now, std::optional<RealtimeCounts> counts) {
  // A report ignored here leaves lastReportTime_ alone, so a viewer that sends only stale ones
  // still counts as silent in decay.
  if (serial <= lastSerial_ || loss < lastLoss_ || now - lastReportTime_ <= kReportSpacing) {
    return bitrate_;
  }
  const bool lossRose = loss > lastLoss_ || (!adaptive_ && waiting);
  const std::uint64_t previousLoss = lastLoss_;
  lastSerial_ = serial;
  lastLoss_ = loss;
  lastReportTime_ = now;
  if (frozen_) return bitrate_;

  if (adaptive_ && counts) {
    if (waiting) cleanWindow_ = false;
    checkHeavyLoss(*counts, loss, waiting, now);
    std::uint64_t lostInWindow = 0;
    // Read before closeLossWindow overwrites it. When nothing was sent since the last report, the
    // absence of loss proves nothing and the run of good reports ends.
    const std::uint64_t sentBefore = window_.sentAtLastReport;
    const bool cut = closeLossWindow(*counts, previousLoss, loss, now, lostInWindow);
    if (waiting || lossRose || lostInWindow > 0 || cut || counts->sentFrames == sentBefore) {
      goodReports_ = 0;
      return bitrate_;
    }
  } else if (lossRose) {
    goodReports_ = 0;
    if (now - lastChangeTime_ > kPlainCutSpacing) {
      bitrate_ = std::max(bitrate_ * 3 / 4, kMinBitrate);
      lastChangeTime_ = now;
    }
    return bitrate_;
  }

  if (adaptive_ && waiting) {
    goodReports_ = 0;
    return bitrate_;
  }
  // The eighth good report in a row may raise the rate. An adaptive stream goes from 15 to 16.25
  // Mbit/s; below 3 Mbit/s the 250 kbit/s minimum is the larger step.
  if (++goodReports_ > kGoodReportsBeforeRise &&
      now - lastChangeTime_ >= (adaptive_ ? Microseconds(500'000) : Microseconds(2'000'000))) {
    const std::int64_t step = adaptive_ ? std::max<std::int64_t>(bitrate_ / 12, 250'000) : 250'000;
    bitrate_ = std::min(bitrate_ + step, maxBitrate_);
    goodReports_ = 0;
    lastChangeTime_ = now;
  }
  return bitrate_;
}

void RealtimeFeedbackState::checkHeavyLoss(const RealtimeCounts& counts, std::uint64_t loss,
                                           bool waiting, TimePoint now) {
  // The first report after a reset has no sample to compare with and only stores one.
  if (sample_.at && now - *sample_.at <= kHeavyLossSpacing) return;
  bool clean = false;
  if (sample_.at) {
    const RealtimeCounts& was = sample_.counts;
    if (counts.sentFrames < was.sentFrames || counts.drops < was.drops ||
        counts.encodedUnits < was.encodedUnits || loss < sample_.loss) {
      heavyLossCount_ = 0;
    } else {
      const std::uint64_t sent = counts.sentFrames - was.sentFrames;
      // Encoded units count too, so a sender that drops everything still shows frames. With 120
      // frames, 30 lost are heavy and up to 2 can be clean; anything between only clears the heavy
      // count. With 7 frames or fewer that count stays as it was.
      const std::uint64_t frames = std::max(sent, counts.encodedUnits - was.encodedUnits);
      const std::uint64_t lost = std::max(counts.drops - was.drops, loss - sample_.loss);
      if (frames > 7) {
        if (mostly_lost(frames, lost)) {
          heavyLossCount_ = std::min(heavyLossCount_ + 1, 2);
        } else {
          heavyLossCount_ = 0;
          clean = lost <= frames / 50 && sent > 0 && !waiting;
        }
      }
    }
  }
  cleanWindow_ = clean;
  sample_ = {counts, loss, now};
}

bool RealtimeFeedbackState::closeLossWindow(const RealtimeCounts& counts,
                                            std::uint64_t previousLoss, std::uint64_t loss,
                                            TimePoint now, std::uint64_t& lostInWindow) {
  const auto restart = [&] {
    window_ = {.start = now,
               .sentAtStart = counts.sentFrames,
               .sentAtLastReport = counts.sentFrames,
               .dropsAtStart = counts.drops,
               .encodedAtStart = counts.encodedUnits};
  };
  // Restarting on a counter that ran backwards keeps the unsigned differences below from wrapping.
  // This report's own loss then goes into the new window.
  if (counts.sentFrames < window_.sentAtLastReport || now < window_.start ||
      counts.drops < window_.dropsAtStart || counts.encodedUnits < window_.encodedAtStart) {
    restart();
  }
  window_.loss = saturating_add(window_.loss, saturating_sub(loss, previousLoss));
  window_.sentAtLastReport = counts.sentFrames;
  lostInWindow = std::max(window_.loss, counts.drops - window_.dropsAtStart);
  const std::uint64_t frames = std::max(counts.sentFrames - window_.sentAtStart,
                                        counts.encodedUnits - window_.encodedAtStart);
  // The window closes after 2 seconds, or early once at least 8 frames show a quarter lost. Until
  // then the caller still gets lostInWindow, which blocks a rise.
  if (now - window_.start <= kLossWindow && !(frames > 7 && mostly_lost(frames, lostInWindow))) {
    return false;
  }
  bool cut = false;
  if (lostInWindow > 0) {
    const double ratio = std::min(
        static_cast<double>(lostInWindow) / static_cast<double>(std::max<std::uint64_t>(frames, 1)),
        1.0);
    // Cuts by twice the loss ratio, a quarter at most: 6 of 120 frames lost takes 20 Mbit/s to 18,
    // and from 15 lost on it drops to 15.
    const auto by =
        static_cast<std::int64_t>(std::min(2 * ratio, 0.25) * static_cast<double>(bitrate_));
    bitrate_ = std::max(bitrate_ - std::max<std::int64_t>(1, by), kMinBitrate);
    goodReports_ = 0;
    lastChangeTime_ = now;
    cut = true;
  }
  restart();
  return cut;
}

void RealtimeFeedbackState::decay(TimePoint now) {
  // Both limits must pass, so continued silence steps the rate down about once a second: 20, 15,
  // then 11.25 Mbit/s.
  if (frozen_ || now - lastReportTime_ <= kSilence || now - lastChangeTime_ <= kDecaySpacing) {
    return;
  }
  bitrate_ = std::max(bitrate_ * 3 / 4, kMinBitrate);
  goodReports_ = 0;
  lastChangeTime_ = now;
}

void RealtimeFeedbackState::riseToMeasurement(std::int64_t total, TimePoint now) {
  if (frozen_ || !adaptive_ || heavyLoss() || total <= bitrate_ ||
      now - lastChangeTime_ <= kMeasuredRiseSpacing) {
    return;
  }
  // Approaches the measurement in steps of a tenth: at 20 Mbit/s with 30 measured, the rate
  // becomes 22 if the ceiling allows.
  bitrate_ =
      std::min({maxBitrate_, total, bitrate_ + std::max<std::int64_t>(bitrate_ / 10, 250'000)});
  goodReports_ = 0;
  lastChangeTime_ = now;
}

}  // namespace pelmar
