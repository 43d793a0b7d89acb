#include "host/input/gamepad_report.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "protocol/key_codes.h"

namespace pelmar {
namespace {

// By the report's bit: A, B, X, Y, shoulders, back, start, stick presses, up, down, left, right.
constexpr std::array<std::uint16_t, 14> kPadButtons = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100,
                                                       0x0200, 0x0020, 0x0010, 0x0040, 0x0080,
                                                       0x0001, 0x0002, 0x0004, 0x0008};
constexpr std::size_t kLeftTriggerKey = 14;
constexpr std::size_t kRightTriggerKey = 15;
constexpr std::size_t kMappedKeys = 16;
constexpr double kStickThreshold = 0.35;
constexpr double kTriggerThreshold = 0.5;

struct State {
  bool operator==(const State&) const = default;
  bool isDown(std::size_t bit) const { return (buttons >> bit & 1) != 0; }

  int buttons = 0;
  double lx = 0, ly = 0, rx = 0, ry = 0, lt = 0, rt = 0;
};

struct Mapping {
  std::vector<std::string> keys;
  std::string up, down, left, right;
};

std::optional<State> read_state(const Json& value) {
  if (!value.at("buttons").is_number_integer()) return std::nullopt;
  bool valid = true;
  const auto number = [&](const char* key, double minimum, double maximum) {
    const double read = value.at(key).get<double>();
    valid = valid && read >= minimum && read <= maximum;
    return valid ? read : 0;
  };
  const State state{static_cast<int>(number("buttons", 0, (1 << kPadButtons.size()) - 1)),
                    number("lx", -1, 1),
                    number("ly", -1, 1),
                    number("rx", -1, 1),
                    number("ry", -1, 1),
                    number("lt", 0, 1),
                    number("rt", 0, 1)};
  return valid ? std::optional(state) : std::nullopt;
}

std::optional<Mapping> read_mapping(const Json& value) {
  Mapping mapping{value.at("keys").get<std::vector<std::string>>(), value.at("up"),
                  value.at("down"), value.at("left"), value.at("right")};
  const bool valid = mapping.keys.size() == kMappedKeys &&
                     std::ranges::all_of(mapping.keys, valid_mapping_key) &&
                     valid_mapping_key(mapping.up) && valid_mapping_key(mapping.down) &&
                     valid_mapping_key(mapping.left) && valid_mapping_key(mapping.right);
  return valid ? std::optional(std::move(mapping)) : std::nullopt;
}

PadReport pad_report(const State& state) {
  const auto trigger = [](double value) {
    return static_cast<std::uint8_t>(std::lround(value * 255));
  };
  const auto thumb = [](double value) {
    return static_cast<std::int16_t>(std::lround(value * 32'767));
  };
  PadReport report{0,
                   trigger(state.lt),
                   trigger(state.rt),
                   thumb(state.lx),
                   thumb(state.ly),
                   thumb(state.rx),
                   thumb(state.ry)};
  for (std::size_t bit = 0; bit < kPadButtons.size(); ++bit) {
    if (state.isDown(bit)) report.buttons |= kPadButtons[bit];
  }
  return report;
}

std::set<std::string> pressed_controls(const State& state, const Mapping& mapping) {
  std::set<std::string> controls;
  for (std::size_t bit = 0; bit < kPadButtons.size(); ++bit) {
    if (state.isDown(bit)) controls.insert(mapping.keys[bit]);
  }
  if (state.ly > kStickThreshold) controls.insert(mapping.up);
  if (state.ly < -kStickThreshold) controls.insert(mapping.down);
  if (state.lx < -kStickThreshold) controls.insert(mapping.left);
  if (state.lx > kStickThreshold) controls.insert(mapping.right);
  if (state.lt > kTriggerThreshold) controls.insert(mapping.keys[kLeftTriggerKey]);
  if (state.rt > kTriggerThreshold) controls.insert(mapping.keys[kRightTriggerKey]);
  controls.erase("none");
  return controls;
}

}  // namespace

bool valid_mapping_key(std::string_view name) {
  return gamepad_key_code(name) != 0 || name == "none" || name == "mouseLeft" ||
         name == "mouseRight";
}

std::optional<GamepadReport> read_gamepad_report(const Json& gamepad) {
  const bool native = json_string_equals(gamepad, "output", "native");
  if (json_number(gamepad, "version") != 1.0 ||
      !(native || json_string_equals(gamepad, "output", "keyboard"))) {
    return std::nullopt;
  }
  const auto state = read_state(gamepad.at("state"));
  const auto mapping = state ? read_mapping(gamepad.at("mapping")) : std::nullopt;
  const auto reset = json_bool(gamepad, "reset");
  if (!mapping || (gamepad.contains("reset") && !reset)) return std::nullopt;
  const bool neutral = *state == State{};
  if (reset == true && !neutral) return std::nullopt;

  return GamepadReport{.output = native ? GamepadOutput::native : GamepadOutput::keyboard,
                       .neutral = neutral,
                       .resetsNative = native && neutral && reset.value_or(true),
                       .pad = pad_report(*state),
                       .controls = pressed_controls(*state, *mapping),
                       .rightX = state->rx,
                       .rightY = state->ry};
}

}  // namespace pelmar
