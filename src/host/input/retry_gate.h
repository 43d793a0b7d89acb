#pragma once

#include "base/clock.h"

namespace pelmar {

// Allows two more tries after a failure, half a second and then a second and a half later.
class RetryGate {
 public:
  bool hasFailed() const { return failures_ > 0; }
  bool gated_deadline_passed(TimePoint now) const {
    return failures_ <= kRetries && now >= deadline_;
  }

  void retry_gate_failed(TimePoint now) {
    if (failures_ < kRetries) deadline_ = now + Milliseconds(failures_ == 0 ? 500 : 1500);
    ++failures_;
  }

 private:
  static constexpr unsigned kRetries = 2;

  unsigned failures_ = 0;
  TimePoint deadline_;
};

}  // namespace pelmar
