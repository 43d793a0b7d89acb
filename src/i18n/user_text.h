#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

// Maps an exception's message to the key of a text for people. The caller passes the result to
// localize_utf8 when it shows it.
std::string user_error_text(std::string_view message);

constexpr std::size_t kDeviceNameUnits = 40;
constexpr std::size_t kNoticeUnits = 160;

// A name or notice that another device chose, made safe to show: at most `maxUnits` long, without
// characters that disturb layout or reading direction, and never empty.
std::wstring device_row_label(std::string_view text, std::size_t maxUnits = kDeviceNameUnits);

}  // namespace pelmar
