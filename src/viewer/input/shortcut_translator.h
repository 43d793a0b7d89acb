#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "viewer/input/input_profile.h"

namespace pelmar {

// Turns the local keys that go to the remote computer into the keys it receives: the user's rules,
// and for a Mac the Command forms of the familiar Ctrl shortcuts. It keeps the remote modifiers
// in step, so that a translated chord is pressed with exactly its own modifiers. UI thread.
class ShortcutTranslator {
 public:
  struct KeyEvent {
    bool operator==(const KeyEvent&) const = default;

    std::uint16_t key = 0;
    std::uint32_t scanCode = 0;
    bool extended = false;
    bool down = false;
    bool repeat = false;
    // The modifier kinds of the remote side (`ChordModifier`).
    std::uint32_t modifiers = 0;
    // A physical key carries its real scan code; any other is known by its virtual key alone.
    bool physical = false;
  };
  using Sink = std::function<bool(const KeyEvent&)>;

  ShortcutTranslator(bool isMac, Sink sink) : isMac_(isMac), sink_(std::move(sink)) {}

  // `scanCode` is the scan byte. Returns whether the event was handled.
  bool key(const DesktopInputSettings& settings, std::uint32_t virtualKey, std::uint32_t scanCode,
           bool extended, bool down, bool repeat);
  bool syncModifiers();
  // As bits of the table below: left and right Ctrl, Alt, Shift, Win.
  std::uint8_t effectiveModifiers() const;
  // Whether a key with this identity is held through the translator.
  bool holds(std::uint32_t identity) const { return held_.contains(identity); }
  std::uint32_t localKinds() const { return kinds_of(local_); }
  void reset();

  static std::uint32_t kinds_of(std::uint8_t state);
  static std::uint32_t identity_of(std::uint32_t virtualKey, std::uint32_t scanCode, bool extended);

 private:
  struct Held {
    std::uint16_t key;
    std::uint32_t scanCode;
    bool extended;
    bool physical;
    InputChord pressed;
    InputChord output;
    std::uint64_t press;

    bool sameOutput(const Held& other) const {
      return key == other.key && scanCode == other.scanCode && extended == other.extended &&
             physical == other.physical;
    }
  };

  InputChord translate(const DesktopInputSettings& settings, const InputChord& pressed) const;
  bool send(const Held& held, bool down, bool repeat);

  const bool isMac_;
  const Sink sink_;
  std::uint8_t local_ = 0;
  std::uint8_t remote_ = 0;
  std::uint64_t presses_ = 0;
  std::map<std::uint32_t, Held> held_;
};

}  // namespace pelmar
