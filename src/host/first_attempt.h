#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace pelmar {

// Decides when a connection that has never come up gets another ICE restart, and when it is given
// up. Peer thread only.
class FirstAttempt {
 public:
  // The numbers are traced.
  enum class Verdict { wait = 0, restartAfterFailure = 1, restartAfterSilence = 2, giveUp = 3 };

  void markOffer(TimePoint now) {
    firstOfferAt_ = firstOfferAt_.value_or(now);
    markAnswer(now);
    responsesSeen_ = 0;
    failedBeforeConnect_ = false;
  }
  void markAnswer(TimePoint now) { iceProgressAt_ = lastResponseAt_ = now; }
  void setFailed(bool failed) { failedBeforeConnect_ = failed; }

  // Candidates alone must not keep a hopeless attempt alive.
  void markCandidate(TimePoint now) {
    iceProgressAt_ = std::max(iceProgressAt_, std::min(now, lastResponseAt_ + kCandidateCredit));
  }

  // True for the first responses since the last offer.
  bool markResponses(std::uint64_t total, TimePoint now) {
    if (total <= responsesSeen_) return false;
    iceProgressAt_ = lastResponseAt_ = now;
    return std::exchange(responsesSeen_, total) == 0;
  }

  bool hasBegun() const { return firstOfferAt_.has_value(); }
  bool expired(TimePoint now) const { return hasBegun() && now - *firstOfferAt_ >= kLimit; }
  int restarts() const { return static_cast<int>(initialRestarts_); }

  // Counts the restart that it asks for.
  Verdict decide(TimePoint now) {
    if (initialRestarts_ == kPatience.size())
      return failedBeforeConnect_ ? Verdict::giveUp : Verdict::wait;
    if (!failedBeforeConnect_ && now - iceProgressAt_ < kPatience[initialRestarts_])
      return Verdict::wait;
    ++initialRestarts_;
    return failedBeforeConnect_ ? Verdict::restartAfterFailure : Verdict::restartAfterSilence;
  }

 private:
  static constexpr std::array kPatience = {Seconds(8), Seconds(12), Seconds(18)};
  static constexpr Seconds kCandidateCredit{3};
  static constexpr Seconds kLimit{120};

  std::optional<TimePoint> firstOfferAt_;
  TimePoint iceProgressAt_;
  TimePoint lastResponseAt_;
  std::uint64_t responsesSeen_ = 0;
  std::size_t initialRestarts_ = 0;
  bool failedBeforeConnect_ = false;
};

}  // namespace pelmar
