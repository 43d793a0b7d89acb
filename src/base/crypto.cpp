#include "base/crypto.h"

#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/error.h"

namespace pelmar {

Sha256Digest sha256(ByteSpan bytes) {
  Sha256Digest digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(ByteSpan bytes) { return hex_lower(sha256(bytes)); }

Sha256Digest hmac_sha256(ByteSpan key, ByteSpan message) {
  Sha256Digest digest;
  unsigned length = 0;
  require(HMAC(EVP_sha256(), key.data(), key.size(), message.data(), message.size(), digest.data(),
               &length) != nullptr,
          "Keyed hash failed");
  return digest;
}

// BoringSSL ends the process rather than return weak bytes, so there is no result to check.
void fill_random(std::span<std::uint8_t> target) { RAND_bytes(target.data(), target.size()); }

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  fill_random(bytes);
  return bytes;
}

void wipe(void* memory, std::size_t bytes) { OPENSSL_cleanse(memory, bytes); }

KeyPair KeyPair::generate() {
  KeyPair pair;
  ED25519_keypair(pair.publicKey.data(), pair.privateKey.data());
  return pair;
}

KeyPair KeyPair::fromSeed(std::span<const std::uint8_t, 32> seed) {
  KeyPair pair;
  ED25519_keypair_from_seed(pair.publicKey.data(), pair.privateKey.data(), seed.data());
  return pair;
}

Signature KeyPair::sign(ByteSpan message) const {
  Signature signature;
  require(ED25519_sign(signature.data(), message.data(), message.size(), privateKey.data()) == 1,
          "Signing failed");
  return signature;
}

bool verify_signature(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
  return publicKey.size() == ED25519_PUBLIC_KEY_LEN && signature.size() == ED25519_SIGNATURE_LEN &&
         ED25519_verify(message.data(), message.size(), signature.data(), publicKey.data()) == 1;
}

}  // namespace pelmar
