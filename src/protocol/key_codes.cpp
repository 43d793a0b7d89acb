#include "protocol/key_codes.h"

#include <algorithm>
#include <span>
#include <utility>

namespace pelmar {
namespace {

struct KeyRange {
  std::uint8_t first;
  std::uint8_t last = first;
};

constexpr KeyRange kBasicKeys[] = {
    {0x08, 0x09},  // Backspace, Tab
    {0x0D},        // Enter
    {0x10, 0x12},  // Shift, Ctrl, Alt
    {0x1B},        // Esc
    {0x20, 0x28},  // Space, paging, arrows
    {0x2D, 0x2E},  // Insert, Delete
    {0x30, 0x39},  // digits
    {0x41, 0x5B},  // letters, left Windows key
    {0x70, 0x7B},  // F1 to F12
};

constexpr KeyRange kLevelTwoKeys[] = {
    {0x0C},        // Clear
    {0x60, 0x6F},  // keypad
    {0xBA, 0xC0},  // punctuation
    {0xDB, 0xDF},  // more punctuation
    {0xE2},        // the extra key of 102-key layouts
};

constexpr KeyRange kExtensionKeys[] = {
    {0x14},        // Caps Lock
    {0x5C, 0x5D},  // right Windows key, Apps
    {0x7C, 0x87},  // F13 to F24
    {0x90, 0x91},  // Num Lock, Scroll Lock
    {0xA0, 0xA5},  // left and right Shift, Ctrl, Alt
    {0xAD, 0xB3},  // volume and media
};

constexpr std::pair<std::string_view, std::uint16_t> kGamepadKeys[] = {
    {"w", 0x57},      {"a", 0x41},     {"s", 0x53},   {"d", 0x44},     {"q", 0x51},
    {"e", 0x45},      {"r", 0x52},     {"f", 0x46},   {"space", 0x20}, {"shift", 0xA0},
    {"escape", 0x1B}, {"enter", 0x0D}, {"tab", 0x09}, {"one", 0x31},   {"two", 0x32},
    {"three", 0x33},  {"four", 0x34},
};

bool holds(std::span<const KeyRange> ranges, std::uint64_t key) {
  return std::ranges::any_of(
      ranges, [&](KeyRange range) { return key >= range.first && key <= range.last; });
}

}  // namespace

bool is_accepted_key_code(std::uint64_t virtualKey, KeyboardProfile profile) {
  if (profile.level == 1) return holds(kBasicKeys, virtualKey);
  if (profile.level != 2) return false;
  return holds(kBasicKeys, virtualKey) || holds(kLevelTwoKeys, virtualKey) ||
         (profile.extension && holds(kExtensionKeys, virtualKey));
}

std::uint16_t gamepad_key_code(std::string_view name) {
  for (const auto& [known, code] : kGamepadKeys) {
    if (name == known) return code;
  }
  return 0;
}

}  // namespace pelmar
