#pragma once

#include <array>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/text.h"

namespace pelmar {

using Sha256Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteSpan bytes);
std::string sha256_hex(ByteSpan bytes);
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan message);

constexpr std::size_t kKeyIdLength = 64;

// Names a device or a viewer: the SHA-256 of its public key as 64 lower-case hexadecimal digits.
inline std::string key_id_of(ByteSpan publicKey) { return sha256_hex(publicKey); }
constexpr bool is_key_id(std::string_view id) { return is_lower_hex(id, kKeyIdLength); }

void fill_random(std::span<std::uint8_t> target);
Bytes random_bytes(std::size_t count);

// Overwrites a secret with zeros in a way that the optimiser keeps.
void wipe(void* memory, std::size_t bytes);

template <std::ranges::contiguous_range Range>
void wipe(Range& secret) {
  wipe(std::ranges::data(secret), std::span(secret).size_bytes());
}

// Wipes a string, vector or array when the scope ends.
template <typename Range>
class [[nodiscard]] WipeOnExit {
 public:
  explicit WipeOnExit(Range& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  Range& secret_;
};

// An Ed25519 key pair. Every copy wipes its private half when it ends.
struct KeyPair {
  static KeyPair generate();
  static KeyPair fromSeed(std::span<const std::uint8_t, 32> seed);

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { wipe(privateKey); }

  Signature sign(ByteSpan message) const;

  PublicKey publicKey{};
  // The seed followed by the public key.
  std::array<std::uint8_t, 64> privateKey{};
};

// False also when the key or the signature has the wrong length.
bool verify_signature(ByteSpan publicKey, ByteSpan message, ByteSpan signature);

}  // namespace pelmar
