#pragma once

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "transport/errors.h"
#include "transport/service_clock.h"

// When the account thread tries again. Each record takes the time as an argument.
namespace pelmar {

// Between announcements of this PC.
struct PresenceBackoff {
  void recordFailure(const FailureFacts& failure) {
    constexpr int kMaxFailures = 8;
    // Only the service's being out of capacity comes with a wait.
    capacityExhausted = failure.retryAfter > 0;
    retryAfter = failure.retryAfter;
    failures = capacityExhausted ? 1 : std::min(failures + 1, kMaxFailures);
  }

  int failures = 0;
  int retryAfter = 0;
  bool capacityExhausted = false;
};

// In seconds.
constexpr int reconnect_delay(const PresenceBackoff& backoff) {
  if (backoff.retryAfter != 0) return backoff.retryAfter;
  return std::min(3 << std::max(backoff.failures - 1, 0), 300);
}

// Keeps a session's approval alive at the service.
class SessionRenewal {
 public:
  SessionRenewal(ServiceTime expiresAt, ServiceTime now) : expiresAt_(expiresAt) {
    require(now >= 0 && !expired(now), kExpired);
    renewAt_ = now + std::clamp<ServiceTime>((expiresAt - now) / 2, 1, 20);
  }

  bool expired(ServiceTime now) const { return now >= expiresAt_; }
  void requireCurrent(ServiceTime now) const { require(!expired(now), kExpired); }
  bool due(ServiceTime now) const { return now >= renewAt_; }

  void retry(ServiceTime now, int retryAfter) {
    require(!expired(now) && failures_ < kMaxRetries, "Account session renewal expired");
    const ServiceTime delay = std::max(retryAfter, 3 << failures_++);
    renewAt_ = std::min(now + delay, expiresAt_);
  }

 private:
  static constexpr const char* kExpired = "Account session approval expired";
  static constexpr int kMaxRetries = 3;

  ServiceTime expiresAt_;
  ServiceTime renewAt_ = 0;
  int failures_ = 0;
};

// Reopens the signal socket of a session that stays connected meanwhile.
class SignalRetryWindow {
 public:
  explicit SignalRetryWindow(TimePoint now) : firstFailureAt_(now), nextAttemptAt_(now) {}

  bool lapsed(TimePoint now) const {
    return now < firstFailureAt_ || now - firstFailureAt_ >= kLength;
  }
  bool due(TimePoint now) const { return !lapsed(now) && now >= nextAttemptAt_; }

  bool allow(TimePoint now, const FailureFacts& failure) {
    const Seconds delay(std::max(1 << attempts_, failure.retryAfter));
    if (!failure.isRetryable() || attempts_ == kMaxAttempts || lapsed(now) || lapsed(now + delay)) {
      return false;
    }
    nextAttemptAt_ = now + delay;
    ++attempts_;
    return true;
  }

 private:
  static constexpr Seconds kLength{30};
  static constexpr int kMaxAttempts = 4;

  TimePoint firstFailureAt_;
  TimePoint nextAttemptAt_;
  int attempts_ = 0;
};

// Opens the signal socket of a session that has no peer yet.
class SessionReconnectWindow {
 public:
  static constexpr Seconds kLength{40};

  bool due(TimePoint now) const { return now >= nextAttemptAt_; }

  bool allow(TimePoint now, TimePoint since, const FailureFacts& failure) {
    const Seconds delay(std::max(attempts_ + 1, failure.retryAfter));
    if (!failure.isRetryable() || attempts_ == kMaxAttempts || now < since ||
        now + delay - since >= kLength) {
      return false;
    }
    nextAttemptAt_ = now + delay;
    ++attempts_;
    return true;
  }

 private:
  static constexpr int kMaxAttempts = 2;

  int attempts_ = 0;
  TimePoint nextAttemptAt_;
};

// Gives an ended session back to the service.
class ReleaseBackoff {
 public:
  bool due(TimePoint now) const { return now >= nextAttemptAt_; }

  // False when trying again would change nothing.
  bool retry(TimePoint now, const FailureFacts& failure) {
    if (failure.status != 0 && failure.status != http_status::kUnauthorized &&
        !failure.isRetryable()) {
      return false;
    }
    nextAttemptAt_ = now + std::max(delay_, Seconds(failure.retryAfter));
    delay_ = std::min(delay_ * 2, kLongestDelay);
    return true;
  }

 private:
  static constexpr Seconds kLongestDelay{30};

  Seconds delay_{2};
  TimePoint nextAttemptAt_;
};

// When to fetch the device list again after the `failures`th failure in a row, if at all.
inline std::optional<ServiceTime> device_refresh_time(ServiceTime now, int failures,
                                                      const FailureFacts& failure) {
  if (!failure.isRetryable() || failures > 3) return std::nullopt;
  return now + std::max(failure.retryAfter, 3 << failures);
}

}  // namespace pelmar
