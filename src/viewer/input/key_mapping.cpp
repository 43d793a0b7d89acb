/*
 * Translates Windows key numbers into macOS key codes and tells left from right modifiers. One
 * lookup goes by virtual key through a 256-entry table built at compile time, the other by scan
 * code, which follows the key's position. The generic Shift, Ctrl and Alt codes name no side, so
 * they are settled from the scan code or extended flag before any table is used.
 */
#include "viewer/input/key_mapping.h"

#include <array>

#include "protocol/key_codes.h"

namespace pelmar {
namespace {

// Zero cannot mark a missing key because it is the Mac code of the letter A.
constexpr std::uint8_t kNone = 0xFF;

// The Mac codes of the Windows virtual keys 0 to 255, as macOS numbers the same keys.
constexpr std::array<std::uint8_t, 256> mac_codes() {
  std::array<std::uint8_t, 256> codes{};
  codes.fill(kNone);
  const std::pair<int, int> single[] = {
      {8, 51},   {9, 48},   {12, 71},  {144, 71}, {20, 57},  {27, 53},  {32, 49},
      {33, 116}, {34, 121}, {35, 119}, {36, 115}, {37, 123}, {38, 126}, {39, 124},
      {40, 125}, {46, 117}, {91, 55},  {92, 54},  {106, 67}, {107, 69}, {109, 78},
      {110, 65}, {111, 75}, {160, 56}, {161, 60}, {162, 59}, {163, 62}, {164, 58},
      {165, 61}, {186, 41}, {187, 24}, {188, 43}, {189, 27}, {190, 47}, {191, 44},
      {192, 50}, {219, 33}, {220, 42}, {221, 30}, {222, 39}, {226, 10},
  };
  // Two Windows keys may share a Mac code: 12 and 144 both give 71.
  for (const auto& [key, code] : single) codes[key] = static_cast<std::uint8_t>(code);
  const std::uint8_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  // The codes do not follow digit order: '5' gives 23 but '6' gives 22.
  for (int i = 0; i < 10; ++i) codes['0' + i] = digits[i];
  const std::uint8_t letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                  45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  for (int i = 0; i < 26; ++i) codes['A' + i] = letters[i];
  const std::uint8_t keypad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
  // The keypad codes skip 90, which the table below gives to virtual key 131, so 103 gives 89 and
  // 104 gives 91.
  for (int i = 0; i < 10; ++i) codes[96 + i] = keypad[i];
  const std::uint8_t functions[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                    103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
  for (int i = 0; i < 20; ++i) codes[112 + i] = functions[i];
  return codes;
}

constexpr std::array<std::uint8_t, 256> kMacCodes = mac_codes();

// Scan codes 1 to 68.
constexpr std::uint8_t mac_scan_key_codes[] = {
    53,                                            // 1 Esc
    18,  19,  20, 21,  23, 22, 26, 28,  25,  29,   // 2..11 digits
    27,  24,  51, 48,                              // 12..15
    12,  13,  14, 15,  17, 16, 32, 34,  31,  35,   // 16..25
    33,  30,  36, 59,                              // 26..29
    0,   1,   2,  3,   5,  4,  38, 40,  37,        // 30..38
    41,  39,  50, 56,  42,                         // 39..43
    6,   7,   8,  9,   11, 45, 46,                 // 44..50
    43,  47,  44, 60,  67, 58, 49, 57,             // 51..58
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109,  // 59..68 F1..F10
};
// The lookup uses the scan code minus one as its index, so the count must match its upper bound.
static_assert(sizeof(mac_scan_key_codes) == 68);

}  // namespace

bool is_forwardable_key(std::uint32_t virtualKey, int version, int extension) {
  // Any other version takes no keys at all, and only an extension value of exactly 1 counts.
  if (version != 1 && version != 2) return false;
  return is_accepted_key_code(virtualKey, {.level = version, .extension = extension == 1});
}

std::optional<std::uint16_t> mac_key_code(std::uint32_t virtualKey, std::uint32_t scanCode,
                                          bool extended) {
  switch (virtualKey) {
    case 13:
      return extended ? 76 : 36;
    case 16:
      // The extended flag does not separate the Shift keys; scan code 54 is the right one.
      return scanCode == 54 ? 60 : 56;
    case 17:
      return extended ? 62 : 59;
    case 18:
      return extended ? 61 : 58;
    default:
      break;
  }
  // The range test must come before the table is indexed.
  if (virtualKey > 255 || kMacCodes[virtualKey] == kNone) return std::nullopt;
  return kMacCodes[virtualKey];
}

std::optional<std::uint16_t> mac_key_code_at(std::uint32_t scanCode) {
  // Scan code 1 reads entry 0 and 68 reads entry 67. Zero is excluded because subtracting one from
  // it would wrap around.
  if (scanCode >= 1 && scanCode <= 68) return mac_scan_key_codes[scanCode - 1];
  if (scanCode == 86) return 10;
  return std::nullopt;
}

std::uint32_t side_specific_modifier(std::uint32_t virtualKey, std::uint32_t scanCode,
                                     bool extended) {
  switch (virtualKey) {
    case 16:
      return scanCode == 54 ? 161 : 160;
    case 17:
      return extended ? 163 : 162;
    case 18:
      return extended ? 165 : 164;
    default:
      // Codes that already name a side, such as 163, pass through unchanged.
      return virtualKey;
  }
}

}  // namespace pelmar
