#pragma once

#include "base/json.h"
#include "transport/service_clock.h"

namespace pelmar {

// The heartbeat and lifetime rules of one connection to a feed that the service pushes.
class FeedLease {
 public:
  FeedLease(int version, ServiceTime now)
      : version_(version), connectedAt_(now), lastHeartbeat_(now) {}

  bool hasSnapshot() const { return snapshots_ > 0; }

  // Too old, or close to the end that the service granted: time for a new connection.
  bool isWornOut(ServiceTime now) const {
    return now < connectedAt_ || now - connectedAt_ >= kLongestLife ||
           (expiresAt_ != 0 && now >= expiresAt_ - kExpiryMargin);
  }

  bool isSilent(ServiceTime now) const {
    return now < connectedAt_ || now - lastHeartbeat_ > kLongestSilence ||
           (!hasSnapshot() && now - connectedAt_ > kFirstSnapshotWait);
  }

  bool isCurrent(ServiceTime now) const { return !isWornOut(now) && !isSilent(now); }

  bool heartbeatDue(ServiceTime now) const {
    return !heartbeatOutstanding_ && now >= nextHeartbeatDue_;
  }

  Json startHeartbeat(ServiceTime now) {
    heartbeatOutstanding_ = true;
    nextHeartbeatDue_ = now + kHeartbeatInterval;
    return {{"heartbeat", version_}};
  }

  [[nodiscard]] bool acceptHeartbeatReply(const Json& message, ServiceTime now) {
    if (!heartbeatOutstanding_ || message.size() != 2 ||
        json_int(message, "heartbeat") != version_ || json_bool(message, "ok") != true) {
      return false;
    }
    heartbeatOutstanding_ = false;
    lastHeartbeat_ = now;
    return true;
  }

  bool isNextSnapshot(const Json& message) const {
    return json_int(message, "version") == version_ &&
           json_int64(message, "sequence") == snapshots_ + 1 && json_int64(message, "expiresAt");
  }

  // The end is granted once and never moves.
  bool allowsExpiry(ServiceTime expiresAt, ServiceTime now) const {
    return now < expiresAt && expiresAt <= connectedAt_ + kLongestGrant &&
           (expiresAt_ == 0 || expiresAt == expiresAt_);
  }

  void recordSnapshot(ServiceTime expiresAt) {
    expiresAt_ = expiresAt;
    ++snapshots_;
  }

 private:
  // In seconds.
  static constexpr ServiceTime kLongestLife = 86'340;
  static constexpr ServiceTime kLongestGrant = 86'430;
  static constexpr ServiceTime kExpiryMargin = 30;
  static constexpr ServiceTime kHeartbeatInterval = 20;
  static constexpr ServiceTime kLongestSilence = 45;
  static constexpr ServiceTime kFirstSnapshotWait = 5;

  int version_;
  ServiceTime connectedAt_;
  ServiceTime lastHeartbeat_;
  ServiceTime expiresAt_ = 0;
  ServiceTime nextHeartbeatDue_ = 0;
  std::int64_t snapshots_ = 0;
  bool heartbeatOutstanding_ = false;
};

}  // namespace pelmar
