#pragma once

#include <cstdint>
#include <optional>

// Which keys a host takes, and the Mac's codes for Windows keys.
namespace pelmar {

// For a Windows host with this keyboard version (1 or 2) and extension version.
bool is_forwardable_key(std::uint32_t virtualKey, int version, int extension);

// The macOS virtual key code of a Windows virtual key, which a few keys take from their scan code
// or extended flag. Empty for a key that a Mac does not have.
std::optional<std::uint16_t> mac_key_code(std::uint32_t virtualKey, std::uint32_t scanCode,
                                          bool extended);

// The Mac key at a position of the main block, for scan codes 1 to 68 and the 102nd key (86).
std::optional<std::uint16_t> mac_key_code_at(std::uint32_t scanCode);

// Shift, Ctrl and Alt become their left or right keys; any other key stays.
std::uint32_t side_specific_modifier(std::uint32_t virtualKey, std::uint32_t scanCode,
                                     bool extended);

}  // namespace pelmar
