#include "base/unicode.h"

#include <windows.h>

#include <limits>

#include "base/error.h"

namespace pelmar {
namespace {

int length_of(const auto& text) {
  require(text.size() <= std::numeric_limits<int>::max(), "Text too long");
  return static_cast<int>(text.size());
}

std::wstring widen(std::string_view text, DWORD flags) {
  if (text.empty()) return {};
  const int length = length_of(text);
  std::wstring wide(MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), length_of(wide));
  return wide;
}

std::string narrow(std::wstring_view text, DWORD flags) {
  if (text.empty()) return {};
  const auto convert = [&](char* target, int capacity) {
    return WideCharToMultiByte(CP_UTF8, flags, text.data(), length_of(text), target, capacity,
                               nullptr, nullptr);
  };
  std::string utf8(convert(nullptr, 0), '\0');
  convert(utf8.data(), length_of(utf8));
  return utf8;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) { return widen(text, 0); }

std::string wide_to_utf8(std::wstring_view text) { return narrow(text, 0); }

std::wstring utf8_to_wide_or_empty(std::string_view text) {
  return widen(text, MB_ERR_INVALID_CHARS);
}

std::string wide_to_utf8_or_empty(std::wstring_view text) {
  return narrow(text, WC_ERR_INVALID_CHARS);
}

std::wstring utf8_to_wide_strict(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
  require(text.empty() || !wide.empty(), "Invalid UTF-8");
  return wide;
}

bool equal_ignoring_case(std::wstring_view left, std::wstring_view right) {
  if (left.empty() || right.empty()) return left.size() == right.size();
  return CompareStringOrdinal(left.data(), length_of(left), right.data(), length_of(right), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace pelmar
