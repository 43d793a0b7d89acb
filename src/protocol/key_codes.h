#pragma once

#include <cstdint>
#include <string_view>

namespace pelmar {

// Which keys a viewer has negotiated.
struct KeyboardProfile {
  // 1 is the basic set; 2 adds the keypad and punctuation.
  int level = 1;
  // On top of level 2: left and right modifiers, F13 to F24, lock keys and media keys.
  bool extension = false;
};

bool is_accepted_key_code(std::uint64_t virtualKey, KeyboardProfile profile);

// The virtual key of a name in a gamepad mapping, or 0.
std::uint16_t gamepad_key_code(std::string_view name);

}  // namespace pelmar
