#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// The ten ASCII digits of a typed or pasted connection code. Hyphens and white space are skipped;
// anything else makes it no code.
std::optional<std::string> normalize_connection_code(std::wstring_view text);

}  // namespace pelmar
