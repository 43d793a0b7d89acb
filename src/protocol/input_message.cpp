#include "protocol/input_message.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/unicode.h"

namespace pelmar {
namespace {

using enum InputKind;

constexpr std::size_t kMaxTextBytes = 8192;
constexpr double kMaxDelta = 1000;
constexpr double kMaxDragPixels = 65'536;
constexpr int kMaxScanCode = 127;
constexpr std::uint16_t kEnterKey = 0x0D;

constexpr std::pair<std::string_view, InputKind> kKinds[] = {
    {"mouseMove", mouseMove},
    {"mouseDelta", mouseDelta},
    {"leftClick", leftClick},
    {"rightClick", rightClick},
    {"mouseDown", mouseDown},
    {"mouseUp", mouseUp},
    {"rightMouseDown", rightMouseDown},
    {"rightMouseUp", rightMouseUp},
    {"middleMouseDown", middleMouseDown},
    {"middleMouseUp", middleMouseUp},
    {"auxiliaryMouseDown", auxiliaryMouseDown},
    {"auxiliaryMouseUp", auxiliaryMouseUp},
    {"keyDown", keyDown},
    {"keyUp", keyUp},
    {"textInput", textInput},
    {"scroll", scroll},
    {"heartbeat", heartbeat},
    {"releaseAll", releaseAll},
    {"inputSourceToggle", inputSourceToggle},
    {"gamepad", gamepad},
};

bool is_any(InputKind kind, std::initializer_list<InputKind> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

bool is_auxiliary(InputKind kind) { return is_any(kind, {auxiliaryMouseDown, auxiliaryMouseUp}); }

bool is_further_button(InputKind kind) {
  return is_any(kind, {rightMouseDown, rightMouseUp, middleMouseDown, middleMouseUp}) ||
         is_auxiliary(kind);
}

bool is_button_change(InputKind kind) {
  return is_any(kind, {mouseDown, mouseUp}) || is_further_button(kind);
}

bool is_absent(const Json& payload, std::string_view key) {
  const Json* member = json_member(payload, key);
  return !member || member->is_null();
}

bool read_point(const Json& payload, InputMessage& message) {
  if (is_absent(payload, "point")) return true;
  const Json& point = payload.at("point");
  const double x = point.at("x").get<double>();
  const double y = point.at("y").get<double>();
  message.point = UnitPoint{x, y};
  return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

bool is_negotiated(InputKind kind, InputProfile profile) {
  if (kind == unknown || kind == gamepad) return false;
  return profile.extendedInteraction ||
         !(is_further_button(kind) || is_any(kind, {mouseDelta, inputSourceToggle}));
}

bool read_button(const Json& payload, InputProfile profile, InputMessage& message) {
  const InputKind kind = message.kind;
  if (payload.contains("relativeMouse")) {
    const auto relative = json_bool(payload, "relativeMouse");
    if (!relative || !profile.extendedInteraction || !is_button_change(kind)) return false;
    message.relative = *relative;
  }
  message.button = button_of(kind, payload);
  if (is_auxiliary(kind) ? !message.button : payload.contains("mouseButton")) return false;

  // Windows counts double clicks by itself, so the count is only checked.
  if (!payload.contains("clickCount")) return true;
  const int count = json_int(payload, "clickCount").value_or(0);
  return count >= 1 && (kind == leftClick ? count <= 2 : is_button_change(kind) && count <= 3);
}

bool read_key(const Json& payload, InputProfile profile, InputMessage& message) {
  const bool hasScanCode =
      payload.contains("windowsScanCode") || payload.contains("windowsExtended");
  if (!is_any(message.kind, {keyDown, keyUp})) return !hasScanCode;

  const auto code = json_unsigned(payload, "windowsKeyCode");
  if (!code || !is_absent(payload, "keyCode") || !is_accepted_key_code(*code, profile.keyboard)) {
    return false;
  }
  KeyStroke& key = message.key;
  key.virtualKey = static_cast<std::uint16_t>(*code);

  if (payload.contains("windowsKeypadEnter")) {
    const auto keypad = json_bool(payload, "windowsKeypadEnter");
    if (!keypad || (*keypad && !(profile.keyboard.extension && *code == kEnterKey))) return false;
    key.extended = *keypad;
  }
  if (!hasScanCode) return true;

  const int scanCode = json_int(payload, "windowsScanCode").value_or(0);
  const auto extended = json_bool(payload, "windowsExtended");
  if (!profile.extendedInteraction || scanCode < 1 || scanCode > kMaxScanCode || !extended) {
    return false;
  }
  key.scanCode = static_cast<std::uint16_t>(scanCode);
  key.scanExtended = *extended;
  return true;
}

bool read_text(const Json& payload, InputMessage& message) {
  if (message.kind != textInput) return true;
  const std::string text = json_string(payload, "text").value_or("");
  if (text.size() > kMaxTextBytes || text.find('\0') != std::string::npos) return false;
  message.text = utf8_to_wide_or_empty(text);
  return !message.text.empty();
}

bool read_deltas(const Json& payload, InputMessage& message) {
  message.deltaX = payload.value("deltaX", 0.0);
  message.deltaY = payload.value("deltaY", 0.0);
  return std::abs(message.deltaX) <= kMaxDelta && std::abs(message.deltaY) <= kMaxDelta;
}

// These two kinds must not look like any other to a host that goes by the members.
bool carries_nothing_foreign(const Json& payload, const InputMessage& message) {
  if (!is_any(message.kind, {mouseDelta, inputSourceToggle})) return true;
  if (message.point || !is_absent(payload, "keyCode") || !is_absent(payload, "windowsKeyCode") ||
      !is_absent(payload, "text")) {
    return false;
  }
  return message.kind == mouseDelta ||
         (message.deltaX == 0 && message.deltaY == 0 &&
          (!payload.contains("modifiers") || json_number(payload, "modifiers") == 0.0));
}

}  // namespace

InputKind input_kind(const Json& payload) {
  const std::string name = json_string(payload, "kind").value_or("");
  for (const auto& [known, kind] : kKinds) {
    if (name == known) return kind;
  }
  return unknown;
}

bool is_press(InputKind kind) {
  return is_any(kind, {leftClick, rightClick, mouseDown, rightMouseDown, middleMouseDown,
                       auxiliaryMouseDown});
}

bool is_button_release(InputKind kind) { return is_button_change(kind) && !is_press(kind); }

bool is_signed_button(InputKind kind) {
  return (is_press(kind) || is_button_release(kind)) && !is_auxiliary(kind);
}

bool needs_point(InputKind kind) {
  return kind == mouseMove || is_press(kind) || is_button_release(kind);
}

std::optional<MouseButton> button_of(InputKind kind, const Json& payload) {
  if (is_any(kind, {mouseDown, mouseUp})) return MouseButton::left;
  if (is_any(kind, {rightMouseDown, rightMouseUp})) return MouseButton::right;
  if (is_any(kind, {middleMouseDown, middleMouseUp})) return MouseButton::middle;
  if (!is_auxiliary(kind)) return std::nullopt;
  const auto number = json_int(payload, "mouseButton");
  if (number != 3 && number != 4) return std::nullopt;
  return static_cast<MouseButton>(*number);
}

std::optional<InputMessage> read_input_message(const Json& payload, InputProfile profile) {
  InputMessage message{.kind = input_kind(payload)};
  const bool valid = read_point(payload, message) && is_negotiated(message.kind, profile) &&
                     (message.point || !needs_point(message.kind)) &&
                     read_button(payload, profile, message) &&
                     read_key(payload, profile, message) && read_text(payload, message) &&
                     read_deltas(payload, message) && carries_nothing_foreign(payload, message);
  if (!valid) return std::nullopt;
  message.middleDragWidth = json_number_within(payload, "middleDragWidth", 1, kMaxDragPixels);
  message.middleDragHeight = json_number_within(payload, "middleDragHeight", 1, kMaxDragPixels);
  return message;
}

std::optional<PenSample> read_pen_sample(const Json& sample) {
  const auto pressure = json_number_within(sample, "pressure", 0, 1);
  const auto tiltX = json_number_within(sample, "tiltX", -1, 1);
  const auto tiltY = json_number_within(sample, "tiltY", -1, 1);
  const auto leaving = json_bool(sample, "leaving");
  if (!pressure || !tiltX || !tiltY || !leaving) return std::nullopt;
  return PenSample{*pressure, *tiltX, *tiltY, *leaving};
}

std::optional<double> json_number_within(const Json& object, std::string_view key, double minimum,
                                         double maximum) {
  const auto number = json_number(object, key);
  return number && *number >= minimum && *number <= maximum ? number : std::nullopt;
}

}  // namespace pelmar
