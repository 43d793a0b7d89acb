/*
 * Keeps the keyboard and mouse settings for one remote computer: checks them, turns them into JSON
 * and back, stores them in the registry of the current user, and names key chords for display.
 * Reading runs from the registry through the JSON parser to parse_input_settings and falls back to
 * the defaults at any failed step. DesktopInputSettings::valid() is the common gate: parsed
 * settings must pass it before they are returned, and settings to be saved must pass it before
 * they are written.
 */
#include "viewer/input/input_profile.h"

#include <windows.h>

#include <set>

#include "base/error.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "i18n/localize.h"
#include "protocol/key_codes.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kProfileValue = L"ProfileV1";
constexpr std::uint32_t kKoreanEnglishKey = 21;
constexpr std::uint32_t kCapsLock = 20;
constexpr std::uint32_t kDelete = 46;
constexpr std::uint32_t kLetterL = 76;
// Refused as a chord or a rule source only while shiftSpaceSwitches() holds; otherwise it is an
// ordinary chord.
constexpr InputChord kShiftSpace{32, kChordShift};

// A number written with a fraction, such as 1.0, does not count as an integer.
bool is_integer(const Json* value) { return value && value->is_number_integer(); }

std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  if (!is_integer(value)) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // A larger value would turn negative in the cast and could then pass for a real setting.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return value->get<std::int64_t>();
}

// A negative value becomes a huge unsigned one, so a single comparison covers 0 to last: -1 turns
// into 4294967295 and fails.
bool in_range(int value, int last) {
  return static_cast<unsigned>(value) <= static_cast<unsigned>(last);
}

}  // namespace

// Shift, Ctrl and Alt (16 to 18), the two Windows keys (91, 92), and the left and right forms of
// the first three (160 to 165).
bool is_modifier_key(std::uint32_t key) {
  return key == 16 || key == 17 || key == 18 || key == 91 || key == 92 ||
         (key >= 160 && key <= 165);
}

// A chord is one ordinary key plus modifier bits, so a modifier cannot be its main key. Four bits
// are defined, hence the limit of 16.
bool input_chord_usable(const InputChord& chord) {
  return chord.modifiers < 16 && !is_modifier_key(chord.key) && chord.key != kCapsLock &&
         is_accepted_key_code(chord.key, {.level = 2, .extension = true});
}

bool input_chord_reserved(const InputChord& chord) {
  // Both bits must be set; Ctrl or Alt alone with Delete is not reserved. Windows handles
  // Ctrl+Alt+Delete and Win+L itself, so a program cannot rely on getting them.
  const bool ctrlAlt = (chord.modifiers & (kChordCtrl | kChordAlt)) == (kChordCtrl | kChordAlt);
  return (chord.key == kDelete && ctrlAlt) ||
         (chord.key == kLetterL && (chord.modifiers & kChordWin) != 0) ||
         chord.key == kKoreanEnglishKey;
}

// Checks the settings as a whole, since several rules concern two chords at once. It changes
// nothing and does not say which rule failed.
bool DesktopInputSettings::valid() const {
  if (!in_range(profile, 1) || !in_range(ime, 1) || !in_range(capture, 2) || !in_range(hangul, 6)) {
    return false;
  }
  if (rules.size() > kMaxInputRules) return false;
  if (!input_chord_usable(fullscreen) || !input_chord_usable(release)) return false;
  // These two chords act on this PC, so they need a modifier; a bare key would be lost for typing.
  // Rules may use a bare key.
  for (const InputChord& chord : {fullscreen, release}) {
    if (chord.modifiers == 0 || (chord.modifiers & kChordWin) != 0) return false;
  }
  // One chord cannot stand for two actions.
  if (fullscreen == release) return false;
  if (input_chord_reserved(fullscreen) || input_chord_reserved(release)) return false;
  if (shiftSpaceSwitches() && (fullscreen == kShiftSpace || release == kShiftSpace)) return false;
  // Each source chord may appear once, or it would be unclear which rule applies. Targets may
  // repeat, and may equal the fullscreen or release chord.
  std::set<std::uint64_t> seen;
  for (const InputRule& rule : rules) {
    if (!input_chord_usable(rule.from) || !input_chord_usable(rule.to) ||
        input_chord_reserved(rule.from) || input_chord_reserved(rule.to) ||
        rule.from == fullscreen || rule.from == release ||
        (shiftSpaceSwitches() && rule.from == kShiftSpace) ||
        !seen.insert(rule.from.word()).second) {
      return false;
    }
  }
  return true;
}

// Checks types and ranges only and throws on failure. Whether the chord makes sense is left to
// valid().
InputChord parse_input_chord(const Json& value) {
  const auto key = value.is_object() ? integer_member(value, "key") : std::nullopt;
  const auto modifiers = value.is_object() ? integer_member(value, "modifiers") : std::nullopt;
  // The range is checked before the narrowing below, where 65568 would otherwise turn into 32, the
  // space bar.
  require(key && modifiers && *key >= 0 && *key <= 255 && *modifiers >= 0 && *modifiers <= 15,
          "Invalid input chord");
  return {static_cast<std::uint16_t>(*key), static_cast<std::uint32_t>(*modifiers)};
}

Json input_chord_json(const InputChord& chord) {
  return {{"key", std::uint64_t{chord.key}}, {"modifiers", std::uint64_t{chord.modifiers}}};
}

// All or nothing: one missing or bad member discards the whole document, so a caller never gets
// half a profile.
std::optional<DesktopInputSettings> parse_input_settings(const Json& document) {
  try {
    if (!document.is_object() || dump_json(document).size() > kMaxInputProfileBytes) return {};
    // A missing version compares unequal to 1 and is refused too.
    if (integer_member(document, "version") != 1) return {};
    const Json* rules = json_member(document, "rules");
    if (!rules || !rules->is_array() || rules->size() > kMaxInputRules) return {};
    DesktopInputSettings settings;
    // Ties each member name to its field, so that the loop treats all the numbers alike.
    const std::pair<const char*, int*> numbers[] = {{"profile", &settings.profile},
                                                    {"ime", &settings.ime},
                                                    {"capture", &settings.capture},
                                                    {"hangul", &settings.hangul}};
    for (const auto& [name, field] : numbers) {
      const auto number = integer_member(document, name);
      // Without this check 4294967296 would be cut down to 0, which valid() accepts.
      if (!number || *number < INT32_MIN || *number > INT32_MAX) return {};
      *field = static_cast<int>(*number);
    }
    const auto relative = json_bool(document, "relativeMouse");
    if (!relative) return {};
    settings.relativeMouse = *relative;
    // A missing chord throws and ends in the handler below, as does a bad chord in a rule.
    settings.fullscreen = parse_input_chord(document.at("fullscreen"));
    settings.release = parse_input_chord(document.at("release"));
    for (const Json& rule : *rules) {
      if (!rule.is_object()) return {};
      settings.rules.push_back(
          {parse_input_chord(rule.at("from")), parse_input_chord(rule.at("to"))});
    }
    if (!settings.valid()) return {};
    return settings;
  } catch (const std::exception&) {
    return {};
  }
}

// The names and the version must match what parse_input_settings reads. A change on one side alone
// makes stored profiles fall back to the defaults.
Json input_settings_json(const DesktopInputSettings& settings) {
  Json rules = Json::array();
  for (const InputRule& rule : settings.rules) {
    rules.push_back({{"from", input_chord_json(rule.from)}, {"to", input_chord_json(rule.to)}});
  }
  return {{"version", 1},
          {"profile", settings.profile},
          {"ime", settings.ime},
          {"capture", settings.capture},
          {"hangul", settings.hangul},
          {"relativeMouse", settings.relativeMouse},
          {"fullscreen", input_chord_json(settings.fullscreen)},
          {"release", input_chord_json(settings.release)},
          {"rules", std::move(rules)}};
}

// Never reports a failure: an empty key, a missing or unreadable value and an invalid profile give
// the same default settings.
DesktopInputSettings read_viewer_input_profile(std::string_view computerId, bool isMac) {
  const std::wstring key = viewer_input_profile_key(computerId, isMac);
  if (key.empty()) return {};
  const auto stored =
      Registry(HKEY_CURRENT_USER, key).readBinary(kProfileValue, kMaxInputProfileBytes);
  if (!stored.ok() || stored.value.empty()) return {};
  const std::optional<Json> document = try_parse_json(text_of(stored.value), kMaxInputProfileBytes);
  if (!document) return {};
  return parse_input_settings(*document).value_or(DesktopInputSettings{});
}

bool save_viewer_input_profile(std::string_view computerId, bool isMac,
                               const DesktopInputSettings& settings) {
  const std::wstring key = viewer_input_profile_key(computerId, isMac);
  // Invalid settings are refused here because the reader would throw the whole profile away.
  if (key.empty() || !settings.valid()) return false;
  const std::string text = dump_json(input_settings_json(settings));
  return Registry(HKEY_CURRENT_USER, key).writeBinary(kProfileValue, bytes_of(text)) ==
         ERROR_SUCCESS;
}

std::wstring modifier_text(std::uint32_t modifiers, bool remoteSide, bool isMac) {
  // Only chords on the remote side of a Mac session get Mac names; those pressed on this PC keep
  // the Windows ones.
  const bool macNames = remoteSide && isMac;
  std::wstring text;
  if (modifiers & kChordCtrl) text += L"Ctrl + ";
  if (modifiers & kChordAlt) text += macNames ? L"Option + " : L"Alt + ";
  if (modifiers & kChordShift) text += L"Shift + ";
  if (modifiers & kChordWin) text += macNames ? L"Command + " : L"Win + ";
  if (text.empty()) return localize(L"없음");
  // Each name brings its own separator, so the last three characters are cut: "Ctrl + Shift + "
  // becomes "Ctrl + Shift".
  text.resize(text.size() - 3);
  return text;
}

std::wstring key_display_name(std::uint32_t key) {
  switch (key) {
    case 8:
      return L"Backspace";
    case 9:
      return L"Tab";
    case 13:
      return L"Enter";
    case 27:
      return L"Esc";
    case 32:
      return L"Space";
    case 33:
      return L"Page Up";
    case 34:
      return L"Page Down";
    case 35:
      return L"End";
    case 36:
      return L"Home";
    case 37:
      return L"←";
    case 38:
      return L"↑";
    case 39:
      return L"→";
    case 40:
      return L"↓";
    case 45:
      return L"Insert";
    case 46:
      return L"Delete";
    // From here on the names are the characters these keys have on a US keyboard; other layouts
    // may print something else on them.
    case 186:
      return L";";
    case 187:
      return L"=";
    case 188:
      return L",";
    case 189:
      return L"-";
    case 190:
      return L".";
    case 191:
      return L"/";
    case 192:
      return L"`";
    case 219:
      return L"[";
    case 220:
      return L"\\";
    case 221:
      return L"]";
    case 222:
      return L"'";
    default:
      break;
  }
  // For digits and letters the key code equals the character code.
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) {
    return std::wstring(1, static_cast<wchar_t>(key));
  }
  // 112 is F1 and 135 is F24. Any other key shows its number, such as "Key 144".
  if (key >= 112 && key <= 135) return L"F" + std::to_wstring(key - 111);
  return L"Key " + std::to_wstring(key);
}

std::wstring input_chord_text(const InputChord& chord, bool remoteSide, bool isMac) {
  // Without this case modifier_text would put its word for "none" in front of the key.
  if (chord.modifiers == 0) return key_display_name(chord.key);
  return modifier_text(chord.modifiers, remoteSide, isMac) + L" + " + key_display_name(chord.key);
}

}  // namespace pelmar
