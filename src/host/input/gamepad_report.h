#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "host/input/virtual_pad.h"

namespace pelmar {

enum class GamepadOutput { native, keyboard };

// One state of the viewer's gamepad, in the terms of both outputs.
struct GamepadReport {
  GamepadOutput output = GamepadOutput::native;
  bool neutral = false;
  // The viewer asks for a fresh start of the native pad.
  bool resetsNative = false;
  PadReport pad;
  // The mapping names of what is pressed.
  std::set<std::string> controls;
  // From -1 to 1; up is positive.
  double rightX = 0;
  double rightY = 0;
};

bool valid_mapping_key(std::string_view name);

// Reads the "gamepad" member. Empty for a value out of range; a member that is missing or of
// another type throws the JSON library's error.
std::optional<GamepadReport> read_gamepad_report(const Json& gamepad);

}  // namespace pelmar
