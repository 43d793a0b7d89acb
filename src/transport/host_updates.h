#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "transport/host_feed_protocol.h"

namespace pelmar {

class HTTP;
class Socket;

// Follows the session offers for this host, on the newest feed form that the service has.
// Account thread only.
class HostUpdates {
 public:
  enum class Version { unknown = -1, polling = 0, updates = 1, events = 2 };

  explicit HostUpdates(HTTP& http);
  ~HostUpdates();

  // {"sessions": [...]}, or null when nothing new has come. After a failure the feed is closed,
  // and the next poll opens it again.
  Json poll(const std::stop_token& stop);

  void reset(bool forgetVersion = false);

  // The service then pushes changes, and a poll costs nothing.
  bool usesEvents() const { return version_ == Version::events; }

 private:
  Json pollOnce(const std::stop_token& stop);
  Version askForVersion();
  void open(const std::string& path, const char* interruption);

  Json updates(const std::stop_token& stop);
  Json awaitUpdatesReply(const std::stop_token& stop);

  Json events(const std::stop_token& stop);
  void serveEvents(Json& newest);

  [[noreturn]] void throwServiceError(const Json& message);

  HTTP& http_;
  Version version_ = Version::unknown;
  int handshakeRetries_ = 0;
  std::unique_ptr<Socket> socket_;
  std::optional<UpdatesLease> updatesLease_;
  std::optional<EventsPresence> presence_;
  TimePoint nextUpdatesSendAt_;
};

}  // namespace pelmar
