#include "host/input/held_input.h"

#include <algorithm>

#include "base/error.h"
#include "base/trace.h"
#include "host/input/input_records.h"

namespace pelmar {
namespace {

enum class Rejected { keyboard = 1, mouse = 2, unicode = 3 };

struct ButtonCodes {
  DWORD press;
  DWORD release;
  DWORD data = 0;
};

// Indexed by MouseButton.
constexpr ButtonCodes kButtons[] = {
    {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},     {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
    {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP}, {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},
};

void trace_rejection(Rejected what) {
  trace_event(ConnectionEvent::inputInjectionFailure, static_cast<int>(what));
}

// Some layouts give these keys the scan codes of their keypad twins, without the prefix.
bool is_always_extended(WORD key) {
  return (key >= VK_PRIOR && key <= VK_DELETE) || (key >= VK_LWIN && key <= VK_APPS) ||
         key == VK_DIVIDE || key == VK_RCONTROL || key == VK_RMENU;
}

}  // namespace

void HeldInput::sendMouse(DWORD flags, LONG dx, LONG dy, DWORD data) {
  INPUT record = mouse_record(flags, dx, dy, data);
  if (system_.sendInput({&record, 1}) == 1) return;
  trace_rejection(Rejected::mouse);
  throw InputInjectionRejected(
      "Windows rejected mouse input. Elevated and secure windows are not controlled.");
}

void HeldInput::setButton(MouseButton button, bool down) {
  if (holds(button) == down) return;
  const auto index = static_cast<std::size_t>(button);
  sendMouse(down ? kButtons[index].press : kButtons[index].release, 0, 0, kButtons[index].data);
  buttons_.set(index, down);
}

void HeldInput::key(const KeyStroke& stroke, bool down) {
  const auto held = std::ranges::find_if(keys_, [&](const HeldKey& key) {
    return key.virtualKey == stroke.virtualKey && key.extendedRequested == stroke.extended;
  });
  if (held != keys_.end()) {
    // A second press is how Windows itself repeats a key.
    sendKey(*held, down);
    if (!down) keys_.erase(held);
  } else if (down) {
    const HeldKey key = describe(stroke);
    sendKey(key, true);
    keys_.push_back(key);
  }
}

void HeldInput::typeUnicode(std::wstring_view text) {
  for (const wchar_t unit : text) {
    INPUT records[] = {key_record(0, unit, KEYEVENTF_UNICODE),
                       key_record(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)};
    if (system_.sendInput(records) == 2) continue;
    trace_rejection(Rejected::unicode);
    // The press alone may have gone in.
    system_.sendInput({&records[1], 1});
    throw InputInjectionRejected("Windows rejected Unicode input");
  }
}

void HeldInput::releaseMouse() {
  for (std::size_t index = 0; index < buttons_.size(); ++index) {
    ignore_failure([&] { setButton(static_cast<MouseButton>(index), false); });
  }
  if (buttons_.any()) throw InputInjectionRejected("Windows rejected mouse release");
}

void HeldInput::releaseKeys() {
  std::erase_if(keys_,
                [&](const HeldKey& key) { return ignore_failure([&] { sendKey(key, false); }); });
  if (holdsKeys()) throw InputInjectionRejected("Windows rejected keyboard release");
}

HeldInput::HeldKey HeldInput::describe(const KeyStroke& stroke) const {
  HeldKey key{.virtualKey = stroke.virtualKey, .extendedRequested = stroke.extended};
  bool extended = stroke.scanExtended;
  if (stroke.scanCode != 0) {
    key.scanCode = stroke.scanCode;
    key.flags = KEYEVENTF_SCANCODE;
  } else {
    const unsigned scanCode = system_.scanCode(stroke.virtualKey);
    key.scanCode = LOBYTE(scanCode);
    extended = stroke.extended || (scanCode >> 8) == 0xE0 || is_always_extended(stroke.virtualKey);
  }
  if (extended) key.flags |= KEYEVENTF_EXTENDEDKEY;
  return key;
}

void HeldInput::sendKey(const HeldKey& key, bool down) {
  INPUT record = key_record((key.flags & KEYEVENTF_SCANCODE) ? 0 : key.virtualKey, key.scanCode,
                            key.flags | (down ? 0 : KEYEVENTF_KEYUP));
  if (system_.sendInput({&record, 1}) == 1) return;
  trace_rejection(Rejected::keyboard);
  throw InputInjectionRejected(
      "Windows rejected keyboard input. Elevated and secure windows are not controlled.");
}

}  // namespace pelmar
