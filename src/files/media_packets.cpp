/*
 * Validates the identifying fields of a media request and hands them back as text.
 * media_request_id bounds the packet before parsing it, then runs the id through
 * parse_request_uuid purely for its exception and returns the original spelling.
 * media_identity_contract works on an already parsed object and separates "not asked for"
 * (nullopt) from "asked for badly" (an exception).
 */
#include "files/media_packets.h"

#include <stdexcept>

namespace pelmar {
namespace {

constexpr std::size_t kMaxRequestBytes = 8'192;

}  // namespace

std::array<std::uint8_t, 16> parse_request_uuid(std::string_view id) {
  std::array<std::uint8_t, 16> bytes{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (id.size() != 36) throw std::runtime_error("Invalid media request identifier");
  std::size_t next = 0;
  int high = -1;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (id[i] != '-') throw std::runtime_error("Invalid media request identifier");
      continue;
    }
    const int value = digit(id[i]);
    if (value < 0) throw std::runtime_error("Invalid media request identifier");
    if (high < 0) {
      high = value;
    } else {
      // The first digit of a pair waits in high: "3f" stores 3, then writes 3 * 16 + 15 = 63.
      // Dashes fall after 8, 12, 16 and 20 digits, so no pair straddles one, and 32 digits fill
      // exactly 16 bytes.
      bytes[next++] = static_cast<std::uint8_t>(high * 16 + value);
      high = -1;
    }
  }
  return bytes;
}

std::string media_request_id(ByteSpan packet) {
  if (packet.empty() || packet.size() > kMaxRequestBytes)
    throw std::runtime_error("Invalid media request size");
  const Json request =
      Json::parse(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  if (!request.is_object()) throw std::runtime_error("Invalid media request identifier");
  std::string id = request.at("id").get<std::string>();
  parse_request_uuid(id);
  return id;
}

std::optional<std::string> media_identity_contract(const Json& request) {
  const Json* version = json_member(request, "windowsIdentityVersion");
  const Json* identity = json_member(request, "windowsRootIdentity");
  if (!version && !identity) return std::nullopt;
  // One field without the other is refused.
  if (!version || !identity || !version->is_number_integer() || *version != 1 ||
      !identity->is_string()) {
    throw std::runtime_error("Invalid Windows media identity contract");
  }
  const std::string& text = identity->get_ref<const std::string&>();
  // Upper-case digits fail here, although parse_request_uuid accepts them.
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw std::runtime_error("Invalid Windows media root identity");
  return text;
}

}  // namespace pelmar
