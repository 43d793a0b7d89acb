#pragma once

#include <string>
#include <string_view>

// Texts for people are written in the code in Korean and looked up when they are shown. A key that
// its table lacks comes back unchanged; the build refuses one that is written in a call.
namespace pelmar {

// For windows, menus and dialogs. The result is constant data, or `key` itself.
const wchar_t* localize(const wchar_t* key);

// For texts that are built as bytes: errors, status lines and notices.
std::string localize_utf8(std::string_view key);

// Puts `value` in place of "{1}" in a translated text.
std::string fill_placeholder(std::string text, std::string_view value);

}  // namespace pelmar
