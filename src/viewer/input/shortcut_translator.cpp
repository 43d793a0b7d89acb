/*
 * Follows the local keys and sends the remote side a matching stream of key events. A modifier
 * only updates the local state, while another key is turned into an output chord and remembered
 * until its release. After either, the remote modifiers are compared with the ones the held chords
 * call for, and the differences are sent. Every event passes through the sink, and a refusal ends
 * the current step and is returned to the caller.
 */
#include "viewer/input/shortcut_translator.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "viewer/input/key_mapping.h"

namespace pelmar {
namespace {

// The modifier state's bits, each with its key.
constexpr std::array<std::uint16_t, 8> kModifierKeys = {162, 163, 164, 165, 160, 161, 91, 92};
// These masks follow the positions in the key table above, so the two must change together.
constexpr std::uint8_t kLeftCtrl = 1 << 0;
constexpr std::uint8_t kRightCtrl = 1 << 1;
constexpr std::uint8_t kRightAlt = 1 << 3;
// The bits of each kind, and the left-hand bit that stands for it.
constexpr std::pair<std::uint32_t, std::uint8_t> kKindBits[] = {{kChordCtrl, 0b0000'0011},
                                                                {kChordAlt, 0b0000'1100},
                                                                {kChordShift, 0b0011'0000},
                                                                {kChordWin, 0b1100'0000}};
// Y and F4 are absent because they become a different key and are handled separately.
constexpr std::string_view kCommandLetters = "CXVAZSPFWTNOBIULK";
constexpr std::uint16_t kF4 = 115;

int modifier_bit(std::uint32_t key) {
  const auto found = std::ranges::find(kModifierKeys, key);
  return found == kModifierKeys.end() ? -1 : static_cast<int>(found - kModifierKeys.begin());
}

}  // namespace

std::uint32_t ShortcutTranslator::kinds_of(std::uint8_t state) {
  std::uint32_t kinds = 0;
  for (const auto& [kind, bits] : kKindBits) {
    if (state & bits) kinds |= kind;
  }
  return kinds;
}

std::uint32_t ShortcutTranslator::identity_of(std::uint32_t virtualKey, std::uint32_t scanCode,
                                              bool extended) {
  // Scan-based identities stay below 512 and the others start at 65536, so they cannot collide.
  // Scan code 0x1C gives 28, or 284 when extended. A release must bring the same values as its
  // press to be matched.
  if (scanCode != 0) return (scanCode & 0xFF) + (extended ? 256 : 0);
  return virtualKey + 65536;
}

void ShortcutTranslator::reset() {
  // Clears the bookkeeping only; no releases are sent.
  local_ = 0;
  remote_ = 0;
  presses_ = 0;
  held_.clear();
}

InputChord ShortcutTranslator::translate(const DesktopInputSettings& settings,
                                         const InputChord& pressed) const {
  // Rules come before the Mac forms and apply to any host. The chord must match exactly, and the
  // first match wins.
  for (const InputRule& rule : settings.rules) {
    if (rule.from == pressed) return rule.to;
  }
  // AltGr shows up as left Ctrl with right Alt, and must not be taken for a Ctrl shortcut.
  const bool altGr = (local_ & kLeftCtrl) && (local_ & kRightAlt);
  if (!isMac_ || settings.profile != 0 || (local_ & kRightCtrl) || altGr) return pressed;
  if (pressed.key == kF4 && pressed.modifiers == kChordAlt) return {'Q', kChordWin};
  const bool ctrl = pressed.modifiers == kChordCtrl;
  const bool ctrlShift = pressed.modifiers == (kChordCtrl | kChordShift);
  if (!ctrl && !ctrlShift) return pressed;
  if (pressed.key == 'Y') return {'Z', kChordShift | kChordWin};
  // The range test keeps the cast from shortening a larger code into a letter: 0x143 would become
  // 0x43, which is 'C'.
  if (pressed.key < 256 &&
      kCommandLetters.find(static_cast<char>(pressed.key)) != std::string_view::npos) {
    return {pressed.key, kChordWin | (ctrlShift ? kChordShift : 0u)};
  }
  return pressed;
}

bool ShortcutTranslator::send(const Held& held, bool down, bool repeat) {
  // The event carries the remote modifiers, so on a press they must be in step before this is
  // called.
  return sink_(
      {held.key, held.scanCode, held.extended, down, repeat, kinds_of(remote_), held.physical});
}

bool ShortcutTranslator::key(const DesktopInputSettings& settings, std::uint32_t virtualKey,
                             std::uint32_t scanCode, bool extended, bool down, bool repeat) {
  const std::uint32_t key = side_specific_modifier(virtualKey, scanCode, extended);
  if (const int bit = modifier_bit(key); bit >= 0) {
    if (down) {
      local_ |= static_cast<std::uint8_t>(1 << bit);
    } else {
      local_ &= static_cast<std::uint8_t>(~(1 << bit));
    }
    // The modifier is not forwarded directly. A repeated press leaves the state unchanged, so it
    // sends nothing new.
    return syncModifiers();
  }
  const std::uint32_t identity = identity_of(virtualKey, scanCode, extended);
  const auto found = held_.find(identity);
  if (down) {
    // A repeat sends the stored output again, so a settings change while the key is down cannot
    // alter it. A second press that is not a repeat counts as handled without being sent.
    if (found != held_.end()) return repeat ? send(found->second, true, true) : true;
    if (repeat) return false;
    const InputChord pressed{static_cast<std::uint16_t>(key), kinds_of(local_)};
    const InputChord output = translate(settings, pressed);
    // Only an unchanged chord outside local input method mode keeps its scan code; any other is
    // sent by virtual key alone.
    const bool physical = settings.ime != 1 && output == pressed;
    const Held record{
        output.key, physical ? scanCode : 0, physical && extended, physical, pressed, output,
        ++presses_};
    // Checked before the new record is stored, since it would otherwise match itself.
    const bool alreadySent = std::ranges::any_of(
        held_, [&](const auto& entry) { return entry.second.sameOutput(record); });
    // Stored before the modifiers are brought in step, because their target is worked out from the
    // held keys.
    held_.emplace(identity, record);
    if (!syncModifiers()) return false;
    return alreadySent || send(record, true, false);
  }
  if (found == held_.end()) return false;
  // Copied because erasing the entry invalidates it. The key is released while the chord's
  // modifiers are still down, and the local ones return afterwards.
  const Held record = found->second;
  held_.erase(found);
  const bool stillHeld = std::ranges::any_of(
      held_, [&](const auto& entry) { return entry.second.sameOutput(record); });
  if (!stillHeld && !send(record, false, false)) return false;
  return syncModifiers();
}

// The newest translated key decides, as long as all modifiers it was pressed with are still held
// locally. Left Ctrl + C on a Mac starts from 0b00000001, loses both Ctrl bits and gains left Win,
// giving 0b01000000. Modifiers pressed later are kept.
std::uint8_t ShortcutTranslator::effectiveModifiers() const {
  const std::uint32_t localKinds = kinds_of(local_);
  const Held* newest = nullptr;
  for (const auto& [identity, held] : held_) {
    if (held.output == held.pressed || (held.pressed.modifiers & ~localKinds) != 0) continue;
    if (!newest || held.press > newest->press) newest = &held;
  }
  if (!newest) return local_;
  std::uint8_t state = local_;
  for (const auto& [kind, bits] : kKindBits) {
    if (newest->pressed.modifiers & kind) state &= static_cast<std::uint8_t>(~bits);
  }
  for (const auto& [kind, bits] : kKindBits) {
    // The lower bit of each pair is the left-hand key.
    if (newest->output.modifiers & kind) state |= static_cast<std::uint8_t>(bits & -bits);
  }
  return state;
}

bool ShortcutTranslator::syncModifiers() {
  const std::uint8_t target = effectiveModifiers();
  // Releases go first, so the old and new modifiers are not down together: Ctrl is lifted before
  // Command is pressed.
  for (const bool down : {false, true}) {
    for (int bit = 0; bit < 8; ++bit) {
      const auto mask = static_cast<std::uint8_t>(1 << bit);
      const bool change =
          down ? (target & mask) && !(remote_ & mask) : (remote_ & mask) && !(target & mask);
      if (!change) continue;
      const std::uint8_t after = down ? remote_ | mask : remote_ & ~mask;
      const bool extended = bit == 1 || bit == 3;
      if (!sink_({kModifierKeys[bit], 0, extended, down, false, kinds_of(after), false})) {
        return false;
      }
      // Updated only after the sink accepts the event, so a refused change is still pending at the
      // next call.
      remote_ = after;
    }
  }
  return true;
}

}  // namespace pelmar
