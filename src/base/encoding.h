#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace pelmar {

// The standard alphabet, with padding and without line breaks.
std::string base64_encode(ByteSpan bytes);

// Strict: no white space, and padding only at the end.
std::optional<Bytes> try_base64_decode(std::string_view text);

// For signalling. Throws "Signaling data too large" above 262,144 characters, or "Invalid base64".
Bytes base64_decode(std::string_view text);

// Throws "Viewer packet exceeds bound" or "Invalid viewer packet encoding".
Bytes decode_viewer_packet(std::string_view text, std::size_t maxBytes);

std::string hex_lower(ByteSpan bytes);

}  // namespace pelmar
