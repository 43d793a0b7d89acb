#include "base/encoding.h"

#include <openssl/base64.h>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxSignalingCharacters = 262'144;

constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace

std::string base64_encode(ByteSpan bytes) {
  std::string text(base64_length(bytes.size()) + 1, '\0');
  text.resize(
      EVP_EncodeBlock(reinterpret_cast<std::uint8_t*>(text.data()), bytes.data(), bytes.size()));
  return text;
}

std::optional<Bytes> try_base64_decode(std::string_view text) {
  Bytes bytes(text.size());
  std::size_t length = 0;
  if (!EVP_DecodeBase64(bytes.data(), &length, bytes.size(), bytes_of(text).data(), text.size())) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

Bytes base64_decode(std::string_view text) {
  require(text.size() <= kMaxSignalingCharacters, "Signaling data too large");
  std::optional<Bytes> bytes = try_base64_decode(text);
  if (!bytes) throw std::runtime_error("Invalid base64");
  return std::move(*bytes);
}

Bytes decode_viewer_packet(std::string_view text, std::size_t maxBytes) {
  require(text.size() <= base64_length(maxBytes), "Viewer packet exceeds bound");
  std::optional<Bytes> bytes = try_base64_decode(text);
  if (!bytes || bytes->size() > maxBytes)
    throw std::runtime_error("Invalid viewer packet encoding");
  return std::move(*bytes);
}

std::string hex_lower(ByteSpan bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace pelmar
