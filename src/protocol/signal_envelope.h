#pragma once

#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/json.h"

// The signed envelope around every signal between a host and a viewer, whatever carries it:
//   {"signed": {"_0": {"body": base64, "signature": base64}}}
namespace pelmar {

constexpr std::size_t kMaxSignalBodyBytes = 192'000;

struct Signal {
  bool operator==(const Signal&) const = default;

  std::string kind;
  Json payload;
};

// What binds an envelope to one side of one session.
struct SignalAddress {
  std::string sessionID;
  // The recipient's nonce and key id.
  std::string nonce;
  std::string recipient;
};

struct OpenedSignal {
  std::uint64_t sequence = 0;
  Signal signal;
  std::size_t bodyBytes = 0;
};

// The value of the signalRejected trace event. The first three combine.
enum SignalRejection : int {
  kWrongSession = 1,
  kWrongNonce = 2,
  kWrongRecipient = 4,
  kReplayed = 8,
  kBeyondWindow = 32,
  kGapTimedOut = 64,
};

Json signal_body(const SignalAddress& to, std::uint64_t sequence, const Signal& signal);

// {"body", "signature"} over the body's compact text.
Json sign_signal_body(const KeyPair& sender, const Json& body);

// The same, refusing a body that the host would: "Viewer signal exceeds bound".
Json sign_viewer_signal(const KeyPair& viewer, const Json& body);

Json signal_envelope(Json signedBody);

// Checks the signature, then that the envelope is meant for `self`.
OpenedSignal open_signal_envelope(const Json& message, const PublicKey& sender,
                                  const SignalAddress& self);

}  // namespace pelmar
