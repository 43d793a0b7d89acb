// What the readers take from Windows, done the portable way for the Linux build of the harnesses.
// The conversions follow the Windows ones that they replace: a wide string holds UTF-16 units,
// an invalid sequence becomes U+FFFD, or, when the caller asks for it, empties the result.

#include <chrono>
#include <format>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/deployment.h"
#include "base/session_id.h"
#include "base/trace.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of valid UTF-8, or nothing after skipping one invalid sequence.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0) {
    ++at;
    return std::nullopt;
  }
  char32_t point = lead & (0x7F >> length);
  std::size_t i = 1;
  for (; i < length && at + i < text.size(); ++i) {
    const unsigned char next = byte(at + i);
    // The second byte also rules out overlong forms, surrogates and what lies beyond U+10FFFF.
    const unsigned char low = i > 1 ? 0x80 : lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = i > 1 ? 0xBF : lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (next < low || next > high) break;
    point = point << 6 | (next & 0x3F);
  }
  at += i;
  if (i < length) return std::nullopt;
  return point;
}

std::wstring widen(std::string_view text, bool strict) {
  std::wstring wide;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> point = next_utf8(text, at);
    if (!point && strict) return {};
    const char32_t value = point.value_or(kReplacement);
    if (value >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(value));
    }
  }
  return wide;
}

std::string narrow(std::wstring_view text, bool strict) {
  std::string utf8;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char32_t point = static_cast<char32_t>(text[at]) & 0xFFFF;
    if (point >= 0xD800 && point <= 0xDBFF && at + 1 < text.size() &&
        (static_cast<char32_t>(text[at + 1]) & 0xFC00) == 0xDC00) {
      point = 0x10000 + ((point - 0xD800) << 10) + ((static_cast<char32_t>(text[++at])) & 0x3FF);
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      if (strict) return {};
      point = kReplacement;
    }
    if (point < 0x80) {
      utf8.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | point >> 6));
      utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | point >> 12));
      utf8.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | point >> 18));
      utf8.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) { return widen(text, false); }
std::string wide_to_utf8(std::wstring_view text) { return narrow(text, false); }
std::wstring utf8_to_wide_or_empty(std::string_view text) { return widen(text, true); }
std::string wide_to_utf8_or_empty(std::wstring_view text) { return narrow(text, true); }

std::wstring utf8_to_wide_strict(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
  if (!text.empty() && wide.empty()) throw std::runtime_error("Invalid UTF-8");
  return wide;
}

std::int64_t monotonic_microseconds() {
  return std::chrono::duration_cast<Microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_milliseconds() {
  return std::chrono::duration_cast<Milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A random version 4 GUID, in upper case as Windows writes one.
std::string new_session_id() {
  std::array<std::uint8_t, 16> id{};
  fill_random(id);
  id[6] = (id[6] & 0x0F) | 0x40;
  id[8] = (id[8] & 0x3F) | 0x80;
  return std::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12],
      id[13], id[14], id[15]);
}

// The harnesses keep no diagnostics.
void trace_event(ConnectionEvent, std::int32_t) noexcept {}

// Nothing is configured: as on a PC without deployment settings.
const DeploymentSettings& deployment_settings() {
  static const DeploymentSettings settings;
  return settings;
}

}  // namespace pelmar
