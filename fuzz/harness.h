#pragma once

// What every harness shares: the input as text, a fixed signing key, and a way to run a reader
// that may refuse its input by throwing. A refusal is the expected outcome for most inputs; what
// the harnesses look for is a crash, a sanitizer report, or a refusal of the wrong kind.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace pelmar::fuzz {

inline ByteSpan input(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// The key of the peer whose messages a harness signs, so that the readers behind the signature
// check see the fuzzer's bytes too.
inline const KeyPair& peer_key() {
  static const KeyPair key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return KeyPair::fromSeed(seed);
  }();
  return key;
}

// {"body": base64, "signature": base64} over the bytes as they stand.
inline Json signed_body(ByteSpan body) {
  return {{"body", base64_encode(body)}, {"signature", base64_encode(peer_key().sign(body))}};
}

// Runs a reader. Readers refuse bad bytes with std::exception and its kinds; anything else that
// escapes is a fault, and libFuzzer reports the uncaught exception as a crash.
template <typename Reader>
void refusing(Reader read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace pelmar::fuzz
