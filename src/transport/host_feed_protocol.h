#pragma once

#include <optional>

#include "transport/feed_lease.h"

// The rules of the two socket forms of the host feed. Both yield {"sessions": [...]}; a message
// that breaks them is a runtime error.
namespace pelmar {

// Version 2: the service pushes snapshots and probes.
class EventsPresence {
 public:
  explicit EventsPresence(ServiceTime now) : lease_(2, now) {}

  const FeedLease& lease() const { return lease_; }

  // The heartbeat to send, when one is due.
  std::optional<Json> heartbeat(ServiceTime now);

  Json answerProbe(const Json& message, ServiceTime now) const;

  // Nothing for a heartbeat reply.
  std::optional<Json> accept(const Json& message, ServiceTime now);

 private:
  FeedLease lease_;
};

// Version 1: the host asks, on a connection that lasts less than a minute.
class UpdatesLease {
 public:
  explicit UpdatesLease(ServiceTime now) : leaseStart_(now) {}

  bool isUsable(ServiceTime now) const;
  Json nextRequest(ServiceTime now);
  Json acceptReply(const Json& message, ServiceTime now);

 private:
  ServiceTime leaseStart_;
  ServiceTime leaseExpires_ = 0;
  int sequence_ = 0;
  bool requestOutstanding_ = false;
};

}  // namespace pelmar
