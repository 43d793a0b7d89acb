#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A session identifier is the 36-character text of a GUID, in upper case.
namespace pelmar {

std::string new_session_id();

// Whether the text has the form of a GUID, in either letter case.
bool is_uuid(std::string_view text);
bool is_lower_case_uuid(std::string_view text);

// The identifier in upper case. Throws "Invalid viewer session identifier".
std::string normalize_session_id(std::string_view text);

// The number in the first eight digits, which stands for the session in logs. 0 when malformed.
std::uint32_t session_key(std::string_view sessionId);

}  // namespace pelmar
