#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/hello.h"
#include "protocol/signal_sequencer.h"

namespace pelmar {

// The host's end of one session's signalling: it accepts the viewer's hello, and from then on
// signs, opens and orders envelopes. Shared by the account thread and the peer's signal sender.
class SignedSession {
 public:
  struct HelloOptions {
    bool offerSignedButtons = false;
    bool desktopBlocked = false;
  };

  SignedSession(const KeyPair& ownKeys, ExpectedViewer expected);

  // The host's hello. The same hello gets the same answer again; another one is refused.
  Json answer_viewer_hello(const Json& message, HelloOptions options);
  // Adds to the kept answer and returns it.
  Json addReplyMember(const std::string& key, const Json& value);

  // These three throw "Session not authorized" before a hello was accepted.
  ViewerHello viewerHello() const;
  Json viewerHelloBody() const;
  // Empty when the viewer has no signed buttons.
  std::string buttonChallenge() const;

  Json sign(const Signal& signal);

  // Signs and hands over as one step, so that envelopes leave in the order of their numbers.
  void send_signed_signal(const Signal& signal, const std::function<void(const Json&)>& transmit);

  std::vector<Signal> accept_signal_sequence(const Json& message, TimePoint now);
  void check_signal_gap(TimePoint now) const;

 private:
  struct Accepted {
    ViewerHello viewer;
    Json message;
    Json reply;
    std::string buttonChallenge;
  };

  const Accepted& accepted() const;

  const KeyPair ownKeys_;
  const ExpectedViewer expected_;
  const std::string ownNonce_;

  // Taken before stateLock_ and before any lock of the transport.
  std::mutex sendLock_;
  mutable std::mutex stateLock_;
  std::optional<Accepted> accepted_;
  std::uint64_t outgoingSequence_ = 0;
  SignalSequencer incoming_;
};

}  // namespace pelmar
