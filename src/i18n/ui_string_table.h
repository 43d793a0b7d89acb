#pragma once

#include <array>
#include <span>
#include <string_view>

#include "i18n/language.h"

// The tables are generated from resources/translations, sorted by key.
namespace pelmar {

template <typename Character>
struct UiStringRow {
  std::basic_string_view<Character> key;
  // By language index.
  std::array<const Character*, kLanguageCount> texts;
};

template <typename Character>
using UiStringTable = std::span<const UiStringRow<Character>>;

UiStringTable<wchar_t> wide_string_table();
UiStringTable<char> utf8_string_table();

}  // namespace pelmar
