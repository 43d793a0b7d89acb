/*
 * Answers the viewer's hello and then signs outgoing signals and opens incoming ones. Everything
 * after the hello rests on accepted_, which keeps the viewer's key, session ID and nonce along
 * with the answer given. stateLock_ guards it and both sequences, while sendLock_ spans numbering
 * and transmission. Outgoing envelopes are addressed with the viewer's nonce, incoming ones are
 * checked against the host's own.
 */
#include "transport/signed_session.h"

#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {

SignedSession::SignedSession(const KeyPair& ownKeys, ExpectedViewer expected)
    : ownKeys_(ownKeys), expected_(std::move(expected)), ownNonce_(new_session_id()) {}

// Call with stateLock_ held. The reference points into accepted_, so the public methods copy what
// they need before they unlock.
const SignedSession::Accepted& SignedSession::accepted() const {
  require(accepted_.has_value(), "Session not authorized");
  return *accepted_;
}

Json SignedSession::answer_viewer_hello(const Json& message, HelloOptions options) {
  const std::scoped_lock lock(stateLock_);
  // A repeat gets the kept reply, with members added since and the same button challenge; its
  // options are ignored. The whole message must match, not just the nonce.
  if (accepted_) {
    require(message == accepted_->message, "Repeated hello");
    return accepted_->reply;
  }
  const Json& body = hello_body(message);
  const ViewerHello viewer = read_viewer_hello(body, expected_);
  const bool buttons =
      options.offerSignedButtons && json_number(body, "windowsSignedButtonsVersion") == 1.0;
  const HostHello host{.publicKey = ownKeys_.publicKey,
                       .nonce = ownNonce_,
                       .buttonChallenge = buttons ? new_session_id() : "",
                       .blocked = options.desktopBlocked};
  // Set last, so an exception on the way here leaves the session open for another hello.
  accepted_ = {viewer, message, hello_message(host_hello_body(host, viewer, body)),
               host.buttonChallenge};
  return accepted_->reply;
}

Json SignedSession::addReplyMember(const std::string& key, const Json& value) {
  const std::scoped_lock lock(stateLock_);
  Json body = hello_body(accepted().reply);
  body[key] = value;
  // Kept as well as returned, so a repeated hello gets the extended answer.
  return accepted_->reply = hello_message(std::move(body));
}

ViewerHello SignedSession::viewerHello() const {
  const std::scoped_lock lock(stateLock_);
  return accepted().viewer;
}

Json SignedSession::viewerHelloBody() const {
  const std::scoped_lock lock(stateLock_);
  return hello_body(accepted().message);
}

std::string SignedSession::buttonChallenge() const {
  const std::scoped_lock lock(stateLock_);
  return accepted().buttonChallenge;
}

Json SignedSession::sign(const Signal& signal) {
  const std::scoped_lock lock(stateLock_);
  const ViewerHello& viewer = accepted().viewer;
  const SignalAddress to{viewer.sessionID, viewer.nonce, key_id_of(viewer.publicKey)};
  // Counted up before use, so the first envelope has number 1.
  return signal_envelope(sign_signal_body(ownKeys_, signal_body(to, ++outgoingSequence_, signal)));
}

void SignedSession::send_signed_signal(const Signal& signal,
                                       const std::function<void(const Json&)>& transmit) {
  // Without this lock, two threads could take numbers 5 and 6 and transmit 6 first. stateLock_ is
  // free again when transmit runs, but transmit must not call this method, as the mutex is not
  // recursive.
  const std::scoped_lock lock(sendLock_);
  transmit(sign(signal));
}

std::vector<Signal> SignedSession::accept_signal_sequence(const Json& message, TimePoint now) {
  const std::scoped_lock lock(stateLock_);
  const ViewerHello& viewer = accepted().viewer;
  const SignalAddress self{viewer.sessionID, ownNonce_, key_id_of(ownKeys_.publicKey)};
  // Opened first, with the viewer's key and this host's address, and only then put in order.
  return incoming_.accept(open_signal_envelope(message, viewer.publicKey, self), now);
}

void SignedSession::check_signal_gap(TimePoint now) const {
  const std::scoped_lock lock(stateLock_);
  incoming_.checkGap(now);
}

}  // namespace pelmar
