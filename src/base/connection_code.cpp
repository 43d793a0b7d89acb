#include "base/connection_code.h"

#include <windows.h>

namespace pelmar {
namespace {

constexpr std::size_t kMaxTypedLength = 64;
constexpr std::size_t kCodeDigits = 10;

bool is_separator(wchar_t unit) {
  WORD type = 0;
  return unit == L'-' || (GetStringTypeW(CT_CTYPE1, &unit, 1, &type) && (type & C1_SPACE));
}

}  // namespace

std::optional<std::string> normalize_connection_code(std::wstring_view text) {
  if (text.size() > kMaxTypedLength) return std::nullopt;
  std::string digits;
  for (const wchar_t unit : text) {
    if (is_separator(unit)) continue;
    if (unit < L'0' || unit > L'9') return std::nullopt;
    digits += static_cast<char>(unit);
  }
  if (digits.size() != kCodeDigits) return std::nullopt;
  return digits;
}

}  // namespace pelmar
