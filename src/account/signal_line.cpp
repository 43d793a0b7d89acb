/*
 * Carries a host session's signed envelopes either over an account route, whose socket can be
 * dropped and reopened, or over a room's one socket. An account line starts without a socket:
 * `open` attaches one when an attempt is due, and the retry calls drop it and ask the matching
 * window for another try. Senders share the session and the route rather than the line, so they
 * span a reconnect.
 */
#include "account/signal_line.h"

#include "base/trace.h"
#include "transport/http.h"

namespace pelmar {

SignalLine::SignalLine(const KeyPair& ownKeys, ExpectedViewer viewer)
    : transport_(Transport::account),
      hostSignedSession_(std::make_shared<SignedSession>(ownKeys, std::move(viewer))),
      hostSignalRoute_(std::make_shared<AccountSignalRoute>()) {}

SignalLine::SignalLine(const KeyPair& ownKeys, ExpectedViewer viewer,
                       std::shared_ptr<Socket> roomSocket)
    : transport_(Transport::direct),
      hostSignedSession_(std::make_shared<SignedSession>(ownKeys, std::move(viewer))),
      hostSignalSocket_(std::move(roomSocket)) {}

// A sender may still hold the route; that must not keep the socket open.
SignalLine::~SignalLine() { dropSocket(); }

void SignalLine::dropSocket() {
  if (hostSignalRoute_) hostSignalRoute_->detachSocket();
  hostSignalSocket_.reset();
}

// Captures no `this`, so the function may outlive the line. A room's socket is held weakly: once
// the line drops it, `lock` gives null and the send fails.
std::function<void(const Signal&)> SignalLine::sender() const {
  return [session = hostSignedSession_, route = hostSignalRoute_,
          room = std::weak_ptr(hostSignalSocket_)](const Signal& signal) {
    session->send_signed_signal(signal, [&](const Json& envelope) {
      if (route) return route->queue_account_signal(envelope);
      const std::shared_ptr<Socket> socket = room.lock();
      require(socket != nullptr, "Account signaling unavailable");
      socket->send(envelope, Transport::direct);
    });
  };
}

void SignalLine::open(HTTP& http, const std::string& sessionId, TimePoint negotiationStart) {
  const TimePoint now = monotonic_now();
  if (!(reconnect_ ? reconnect_->due(now) : negotiationRetry_.due(now))) return;
  // Only the first negotiation is measured from `negotiationStart`; a reconnect is bounded by its
  // own window.
  require(reconnect_ || now - negotiationStart < SessionReconnectWindow::kLength,
          "Account negotiation timed out");

  trace_event(ConnectionEvent::signalSocketAttempt);
  std::shared_ptr<Socket> socket = http.openSignalSocket(sessionId);
  // The clock is read again because opening takes time; a socket that comes too late is never
  // attached.
  require(!reconnectLapsed(monotonic_now()), "Peer no longer connected");
  hostSignalRoute_->attach(socket);
  hostSignalSocket_ = std::move(socket);
  reconnect_.reset();
  trace_event(ConnectionEvent::signalSocketReady);
}

bool SignalLine::retryBeforePeer(const FailureFacts& failure, TimePoint negotiationStart) {
  dropSocket();
  return negotiationRetry_.allow(monotonic_now(), negotiationStart, failure);
}

bool SignalLine::retryWhileConnected(const FailureFacts& failure) {
  dropSocket();
  // Failures in a row share the window of the first one. Only a successful `open` clears it.
  if (!reconnect_) reconnect_.emplace(monotonic_now());
  return reconnect_->allow(monotonic_now(), failure);
}

}  // namespace pelmar
