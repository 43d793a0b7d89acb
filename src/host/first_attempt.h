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
    failed_ = false;
  }
  void markAnswer(TimePoint now) { progressAt_ = lastResponseAt_ = now; }
  void setFailed(bool failed) { failed_ = failed; }

  // Candidates alone must not keep a hopeless attempt alive.
  void markCandidate(TimePoint now) {
    progressAt_ = std::max(progressAt_, std::min(now, lastResponseAt_ + kCandidateCredit));
  }

  // True for the first responses since the last offer.
  bool markResponses(std::uint64_t total, TimePoint now) {
    if (total <= responsesSeen_) return false;
    progressAt_ = lastResponseAt_ = now;
    return std::exchange(responsesSeen_, total) == 0;
  }

  bool hasBegun() const { return firstOfferAt_.has_value(); }
  bool expired(TimePoint now) const { return hasBegun() && now - *firstOfferAt_ >= kLimit; }
  int restarts() const { return static_cast<int>(restarts_); }

  // Counts the restart that it asks for.
  Verdict decide(TimePoint now) {
    if (restarts_ == kPatience.size()) return failed_ ? Verdict::giveUp : Verdict::wait;
    if (!failed_ && now - progressAt_ < kPatience[restarts_]) return Verdict::wait;
    ++restarts_;
    return failed_ ? Verdict::restartAfterFailure : Verdict::restartAfterSilence;
  }

 private:
  static constexpr std::array kPatience = {Seconds(8), Seconds(12), Seconds(18)};
  static constexpr Seconds kCandidateCredit{3};
  static constexpr Seconds kLimit{120};

  std::optional<TimePoint> firstOfferAt_;
  TimePoint progressAt_;
  TimePoint lastResponseAt_;
  std::uint64_t responsesSeen_ = 0;
  std::size_t restarts_ = 0;
  bool failed_ = false;
};

}  // namespace pelmar
