#pragma once

#include <memory>

#include "account/retry_windows.h"
#include "transport/account_signal_route.h"
#include "transport/signed_session.h"
#include "transport/socket.h"

namespace pelmar {

class HTTP;

// The signalling of one host session: its envelopes, its socket and, for an account session, the
// reopening of that socket. Account thread only, but for the function that `sender` makes.
class SignalLine {
 public:
  // An account session, whose socket is opened later.
  SignalLine(const KeyPair& ownKeys, ExpectedViewer viewer);
  // A code session, whose one socket is its room's.
  SignalLine(const KeyPair& ownKeys, ExpectedViewer viewer, std::shared_ptr<Socket> roomSocket);
  ~SignalLine();

  SignedSession& session() { return *hostSignedSession_; }
  Socket* socket() { return hostSignalSocket_.get(); }

  // Not signed: a hello.
  void send(const Json& message) { hostSignalSocket_->send(message, transport_); }
  std::function<void(const Signal&)> sender() const;

  bool isReconnecting() const { return reconnect_.has_value(); }
  bool reconnectLapsed(TimePoint now) const { return reconnect_ && reconnect_->lapsed(now); }

  // Opens the socket when an attempt is due.
  void open(HTTP& http, const std::string& sessionId, TimePoint negotiationStart);

  // Each drops the socket and says whether another attempt will be made.
  bool retryBeforePeer(const FailureFacts& failure, TimePoint negotiationStart);
  bool retryWhileConnected(const FailureFacts& failure);

 private:
  void dropSocket();

  Transport transport_;
  std::shared_ptr<SignedSession> hostSignedSession_;
  std::shared_ptr<Socket> hostSignalSocket_;
  std::shared_ptr<AccountSignalRoute> hostSignalRoute_;
  std::optional<SignalRetryWindow> reconnect_;
  SessionReconnectWindow negotiationRetry_;
};

}  // namespace pelmar
