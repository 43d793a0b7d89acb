#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"

// What the media library reads of a request before it touches a file.
namespace pelmar {

// The "id" of a request packet of 1 to 8,192 bytes; throws for anything else.
std::string media_request_id(ByteSpan packet);
// The 16 bytes that the 32 hexadecimal digits of an id stand for, in text order.
std::array<std::uint8_t, 16> parse_request_uuid(std::string_view id);
// The revision that the request expects, if it names one.
std::optional<std::string> media_identity_contract(const Json& request);

}  // namespace pelmar
