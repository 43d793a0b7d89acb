#pragma once

#include <optional>
#include <string>

#include "transport/direct_routes.h"

namespace pelmar {

// A computer of the account that the user chose.
struct RemoteComputerSelection {
  std::string id;
  // In base64; its hash is the id.
  std::string publicKey;
  std::string name;
  bool isWindows = false;
};

RemoteComputerSelection parse_remote_selection(const std::string& expectedId,
                                               const Json& selection);

// One attempt to reach such a computer. It checks that each of the service's replies is for this
// attempt and that computer, and changes only when it is. Account thread only.
class RemoteComputerAttempt {
 public:
  enum class State { created = 0, pending = 1, bound = 2, ended = 6, timedOut = 7 };

  RemoteComputerAttempt(std::string owner, RemoteComputerSelection host, TimePoint now);

  const RemoteComputerSelection& host() const { return host_; }
  const std::string& token() const { return token_; }
  // In upper case; the service takes it in lower case.
  const std::string& sessionId() const { return sessionId_; }
  State state() const { return state_; }
  // When the approval of a Windows host lapses.
  ServiceTime expiresAt() const { return expiresAt_; }

  bool route_binding_matches(const std::string& userId, const std::string& token) const;

  // The room in which a Mac waits. Nothing when the binding does not match.
  std::optional<DirectAccess> mac_viewer_route(const std::string& userId, const std::string& token,
                                               const Json& reply, TimePoint now);

  // False when the binding does not match.
  bool windows_viewer_response(const std::string& userId, const std::string& token,
                               const Json& reply, ServiceTime serviceNow, TimePoint now);

  // Ends the attempt when the host has taken too long to answer, or to connect after that.
  bool timedOut(TimePoint now);
  void end() { state_ = State::ended; }

 private:
  bool isInWindow(TimePoint now) const;
  void bind(TimePoint now);

  std::string owner_;
  RemoteComputerSelection host_;
  std::string token_;
  std::string sessionId_;
  State state_ = State::created;
  TimePoint startedAt_;
  TimePoint deadline_;
  ServiceTime expiresAt_ = 0;
};

}  // namespace pelmar
