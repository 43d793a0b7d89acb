#pragma once

#include <bitset>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "host/host_system.h"
#include "protocol/input_message.h"

namespace pelmar {

// Windows inserted fewer records than were sent. The session goes on.
class InputInjectionRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends keys and buttons and keeps an exact account of those that are down, so that all can be let
// go at any moment. A refused record changes nothing in the account. Under the injector's lock.
class HeldInput {
 public:
  explicit HeldInput(HostSystem& system) : system_(system) {}

  bool holds(MouseButton button) const { return buttons_.test(static_cast<std::size_t>(button)); }
  bool holdsKeys() const { return !keys_.empty(); }
  bool holdsAnything() const { return buttons_.any() || holdsKeys(); }

  // All of these throw InputInjectionRejected.
  void sendMouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0);
  void setButton(MouseButton button, bool down);
  void key(const KeyStroke& stroke, bool down);
  void typeUnicode(std::wstring_view text);
  // These two try every release before they throw.
  void releaseMouse();
  void releaseKeys();

 private:
  struct HeldKey {
    WORD virtualKey = 0;
    WORD scanCode = 0;
    DWORD flags = 0;
    bool extendedRequested = false;
  };

  HeldKey describe(const KeyStroke& stroke) const;
  void sendKey(const HeldKey& key, bool down);

  HostSystem& system_;
  std::bitset<5> buttons_;
  // In the order in which they went down.
  std::vector<HeldKey> keys_;
};

}  // namespace pelmar
