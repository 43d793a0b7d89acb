#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ASCII rules that never depend on the locale. Unicode conversions are in base/unicode.h.
namespace pelmar {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool is_hex_digit(char c) { return is_lower_hex_digit(c) || (c >= 'A' && c <= 'F'); }

// Whether the text is exactly `length` lower-case hexadecimal digits, as key and room ids are.
constexpr bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, is_lower_hex_digit);
}

constexpr bool contains_text(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

inline std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

inline std::string ascii_upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// One empty list of texts for the whole process, so that resetting a shared list of file names
// allocates nothing.
inline const std::shared_ptr<const std::vector<std::string>>& empty_shared_list() {
  static const auto empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

}  // namespace pelmar
