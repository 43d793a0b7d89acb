#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"

namespace pelmar {

// What a signed button is bound to.
struct SignedButtonContext {
  PublicKey viewerKey{};
  // The host's key id.
  std::string recipient;
  std::string sessionID;
  // The button challenge of the host's hello.
  std::string nonce;
};

// Opens the `ApprovedInputEnvelope` of a "windowsSignedButton" message. Peer thread only.
class ViewerButtonVerifier {
 public:
  // Throws without a nonce.
  explicit ViewerButtonVerifier(SignedButtonContext context);

  // The input payload, or nothing for an envelope that is wrong in any way.
  std::optional<Json> openSignedEnvelope(const Json& envelope, const std::string& epoch,
                                         std::int64_t nowMs);

 private:
  std::optional<Json> checkApprovedInput(ByteSpan body, ByteSpan signature, std::int64_t nowMs);

  const SignedButtonContext context_;
  // Sequences start again with each epoch.
  std::string epoch_;
  std::uint64_t lastSequence_ = 0;
};

}  // namespace pelmar
