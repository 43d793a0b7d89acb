#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

// How the keyboard and mouse of this PC work on one remote computer, stored per computer.
namespace pelmar {

// The modifier kinds of a chord, as bits.
enum ChordModifier : std::uint32_t {
  kChordCtrl = 1,
  kChordAlt = 2,
  kChordShift = 4,
  kChordWin = 8,
};

// One key with the modifiers that are held with it.
struct InputChord {
  bool operator==(const InputChord&) const = default;
  // The key in the low 16 bits, the modifiers above them.
  std::uint64_t word() const { return key | (std::uint64_t{modifiers} << 16); }

  std::uint16_t key = 0;
  std::uint32_t modifiers = 0;
};

// What pressing `from` on this PC sends to the remote computer.
struct InputRule {
  bool operator==(const InputRule&) const = default;

  InputChord from;
  InputChord to;
};

constexpr std::size_t kMaxInputRules = 64;
constexpr std::size_t kMaxInputProfileBytes = 16'384;

struct DesktopInputSettings {
  bool operator==(const DesktopInputSettings&) const = default;
  bool valid() const;
  // Whether Shift + Space switches the remote Korean/English mode, and so may not be a chord.
  bool shiftSpaceSwitches() const { return ime == 0 && (hangul == 0 || hangul == 4); }

  // 0: familiar shortcuts, translated for a Mac; 1: the remote keys as they are.
  int profile = 0;
  // 0: the remote computer's input method; 1: this PC's, which sends finished text.
  int ime = 0;
  // When system shortcuts go to the remote computer: 0 in fullscreen, 1 while focused, 2 never.
  int capture = 0;
  // The local key that acts as the remote Korean/English key: 0 by keyboard type, 1 the
  // dedicated key, 2 right Alt, 3 right Ctrl, 4 Shift + Space, 5 Caps Lock, 6 none.
  int hangul = 0;
  bool relativeMouse = false;
  InputChord fullscreen{122, kChordCtrl | kChordAlt};
  InputChord release{27, kChordCtrl | kChordAlt};
  std::vector<InputRule> rules;
};

bool is_modifier_key(std::uint32_t key);
bool input_chord_usable(const InputChord& chord);
// Chords that Windows or the Korean/English switch keep for themselves.
bool input_chord_reserved(const InputChord& chord);

// Throws "Invalid input chord".
InputChord parse_input_chord(const Json& value);
Json input_chord_json(const InputChord& chord);

// Empty when the document is refused. Never throws.
std::optional<DesktopInputSettings> parse_input_settings(const Json& document);
Json input_settings_json(const DesktopInputSettings& settings);

// `computerId` is the 64-digit lower-case key id of the remote computer.
DesktopInputSettings read_viewer_input_profile(std::string_view computerId, bool isMac);
[[nodiscard]] bool save_viewer_input_profile(std::string_view computerId, bool isMac,
                                             const DesktopInputSettings& settings);

// Texts for people. `remoteSide` names the modifiers as the remote computer does, which for a Mac
// are Option and Command.
std::wstring modifier_text(std::uint32_t modifiers, bool remoteSide, bool isMac);
std::wstring key_display_name(std::uint32_t key);
std::wstring input_chord_text(const InputChord& chord, bool remoteSide, bool isMac);

}  // namespace pelmar
