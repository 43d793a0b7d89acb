#pragma once

#include <memory>
#include <optional>
#include <string>

#include "transport/feed_lease.h"

namespace pelmar {

class HTTP;
class Socket;

// The rules of one subscription to the account's device list.
class DirectorySubscription {
 public:
  explicit DirectorySubscription(ServiceTime now) : lease_(1, now) {}

  FeedLease& lease() { return lease_; }

  // A snapshot as {"devices": [...]}, in the form of GET /v1/devices. Nothing for a heartbeat
  // reply.
  std::optional<Json> accept(const Json& message, ServiceTime now);

 private:
  FeedLease lease_;
  std::string subscriptionId_;
};

// Follows the device list while a window shows it. Account thread only.
class DirectoryFeed {
 public:
  explicit DirectoryFeed(HTTP& http);
  ~DirectoryFeed();

  // False when the service has no such feed.
  bool start();
  bool isOpen() const { return subscription_.has_value(); }

  // The newest list since the last call. Never waits. After a failure the caller resets the feed.
  std::optional<Json> read();

  void reset(bool forgetVersion = false);

 private:
  bool serviceOffersFeed();

  HTTP& http_;
  std::optional<bool> offered_;
  std::unique_ptr<Socket> socket_;
  std::optional<DirectorySubscription> subscription_;
};

}  // namespace pelmar
