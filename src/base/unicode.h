#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Invalid sequences become U+FFFD.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// Empty when the text is not valid UTF-8, or UTF-16.
std::wstring utf8_to_wide_or_empty(std::string_view text);
std::string wide_to_utf8_or_empty(std::wstring_view text);

// Throws "Invalid UTF-8".
std::wstring utf8_to_wide_strict(std::string_view text);

// Compares as the file system and the registry do.
bool equal_ignoring_case(std::wstring_view left, std::wstring_view right);

}  // namespace pelmar
