#include "base/session_id.h"

#include <charconv>

#include "base/error.h"
#include "base/text.h"

namespace pelmar {
namespace {

constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr std::size_t kKeyDigits = 8;

}  // namespace

bool is_uuid(std::string_view text) {
  return std::ranges::equal(text, kShape, [](char actual, char expected) {
    return expected == '-' ? actual == '-' : is_hex_digit(actual);
  });
}

bool is_lower_case_uuid(std::string_view text) {
  return is_uuid(text) && ascii_lower(text) == text;
}

std::string normalize_session_id(std::string_view text) {
  require(is_uuid(text), "Invalid viewer session identifier");
  return ascii_upper(text);
}

std::uint32_t session_key(std::string_view sessionId) {
  if (sessionId.size() != kShape.size() || sessionId[kKeyDigits] != '-') return 0;
  const char* end = sessionId.data() + kKeyDigits;
  std::uint32_t tag = 0;
  return std::from_chars(sessionId.data(), end, tag, 16).ptr == end ? tag : 0;
}

}  // namespace pelmar
