#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/key_codes.h"

// The payload of an "input" message.
namespace pelmar {

enum class InputKind {
  unknown,
  mouseMove,
  mouseDelta,
  leftClick,
  rightClick,
  mouseDown,
  mouseUp,
  rightMouseDown,
  rightMouseUp,
  middleMouseDown,
  middleMouseUp,
  auxiliaryMouseDown,
  auxiliaryMouseUp,
  keyDown,
  keyUp,
  textInput,
  scroll,
  heartbeat,
  releaseAll,
  inputSourceToggle,
  gamepad,
};

enum class MouseButton { left = 0, right = 1, middle = 2, firstExtra = 3, secondExtra = 4 };

// How far the viewer's "createdAtMS" may lie behind, and ahead of, the host's clock.
constexpr std::int64_t kMaxInputAgeMs = 2000;
constexpr std::int64_t kMaxInputLeadMs = 250;

InputKind input_kind(const Json& payload);

bool is_press(InputKind kind);
bool is_button_release(InputKind kind);
// The kinds that a viewer with signed buttons has to sign.
bool is_signed_button(InputKind kind);
bool needs_point(InputKind kind);

// The button that a message presses or lets go. Empty for the click kinds, which do both.
std::optional<MouseButton> button_of(InputKind kind, const Json& payload);

// Fractions of the target's width and height.
struct UnitPoint {
  bool operator==(const UnitPoint&) const = default;
  double x = 0;
  double y = 0;
};

struct KeyStroke {
  std::uint16_t virtualKey = 0;
  // Asks for the extended key; only the keypad's Enter does.
  bool extended = false;
  // Not 0: the key is sent by this scan code alone.
  std::uint16_t scanCode = 0;
  bool scanExtended = false;
};

struct InputMessage {
  InputKind kind = InputKind::unknown;
  std::optional<UnitPoint> point;
  // The button acts where the pointer is.
  bool relative = false;
  std::optional<MouseButton> button;
  KeyStroke key;
  std::wstring text;
  double deltaX = 0;
  double deltaY = 0;
  // In pixels.
  std::optional<double> middleDragWidth;
  std::optional<double> middleDragHeight;
};

struct InputProfile {
  KeyboardProfile keyboard;
  // Further buttons, relative motion, scan codes and the input source toggle.
  bool extendedInteraction = false;
};

// Checks what a message says; who sent it, and when, is the caller's business. Empty for a message
// that is to be dropped. A point or delta that is not a number throws the JSON library's error.
std::optional<InputMessage> read_input_message(const Json& payload, InputProfile profile);

struct PenSample {
  // From 0 to 1.
  double pressure = 0;
  // From -1 to 1.
  double tiltX = 0;
  double tiltY = 0;
  // The pen leaves the hover range.
  bool leaving = false;
};

// The value of "windowsPen".
std::optional<PenSample> read_pen_sample(const Json& sample);

// Empty unless the member is a number within both bounds.
std::optional<double> json_number_within(const Json& object, std::string_view key, double minimum,
                                         double maximum);

}  // namespace pelmar
