#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The grammar of the relative paths that a viewer names, and the bounded clipboard texts.
namespace pelmar {

// Components separated by "/" only; the empty path names the root. Throws the user's text for a
// path that is too long or too deep, or a component that is empty, ".", "..", begins with a dot,
// ends with a dot or a blank, holds a control or reserved character, or names a device.
std::vector<std::string> split_shared_path(std::string_view path);

// Whether a single name passes the component rules of split_shared_path.
bool is_shared_name(std::string_view name);

// At most 16,000 UTF-16 units and 16,000 UTF-8 bytes, strictly converted, without NUL.
std::optional<std::string> bounded_utf8(const wchar_t* units, std::size_t count);
std::optional<std::wstring> bounded_utf16(std::string_view text);

}  // namespace pelmar
