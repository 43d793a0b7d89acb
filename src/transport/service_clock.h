#pragma once

#include <cstdint>

#include "base/clock.h"

namespace pelmar {

// Whole Unix seconds on the account service's clock.
using ServiceTime = std::int64_t;

// Follows the service's clock, so that proofs and leases hold on a PC whose own clock is wrong.
// Starts from the PC's clock. Account thread only.
class ServiceClock {
 public:
  ServiceTime now() const {
    if (!synced_) return unix_seconds();
    return atAnchor_ + std::chrono::duration_cast<Seconds>(monotonic_now() - anchor_).count();
  }

  void set(ServiceTime time) {
    atAnchor_ = time;
    anchor_ = monotonic_now();
    synced_ = true;
  }

 private:
  bool synced_ = false;
  TimePoint anchor_;
  ServiceTime atAnchor_ = 0;
};

}  // namespace pelmar
