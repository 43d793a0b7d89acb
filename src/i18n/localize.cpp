#include "i18n/localize.h"

#include <algorithm>

#include "i18n/ui_string_table.h"

namespace pelmar {
namespace {

template <typename Character>
const Character* translate(UiStringTable<Character> table, std::basic_string_view<Character> key) {
  const auto row = std::ranges::lower_bound(table, key, {}, &UiStringRow<Character>::key);
  return row != table.end() && row->key == key ? row->texts[ui_language_index()] : nullptr;
}

}  // namespace

const wchar_t* localize(const wchar_t* key) {
  const wchar_t* text = translate(wide_string_table(), std::wstring_view(key));
  return text ? text : key;
}

std::string localize_utf8(std::string_view key) {
  const char* text = translate(utf8_string_table(), key);
  return text ? std::string(text) : std::string(key);
}

std::string fill_placeholder(std::string text, std::string_view value) {
  constexpr std::string_view kPlaceholder = "{1}";
  const std::size_t position = text.find(kPlaceholder);
  if (position != std::string::npos) text.replace(position, kPlaceholder.size(), value);
  return text;
}

}  // namespace pelmar
