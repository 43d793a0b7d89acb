// Low-level keyboard and mouse hooks. Wine calls a mouse hook with a move to where the pointer
// already is whenever windows appear under it; Windows calls it only for input, so such a move is
// not passed on. Each event that reaches the program's hook is reported, so that a scenario sees
// what it saw. Event "low-level-input" {kind, key, message, extra}; message is the
// hook's wParam, such as WM_KEYUP.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

std::atomic<HOOKPROC> keyboard_proc = nullptr;
std::atomic<HOOKPROC> mouse_proc = nullptr;
// The hooks run on the thread that installed them.
thread_local POINT last_point{-1, -1};

LRESULT CALLBACK keyboard_hook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    report("low-level-input", {{"kind", "key"},
                               {"key", event->vkCode},
                               {"message", static_cast<std::uint64_t>(wParam)},
                               {"extra", static_cast<std::uint64_t>(event->dwExtraInfo)}});
  }
  return keyboard_proc.load()(code, wParam, lParam);
}

LRESULT CALLBACK mouse_hook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    const POINT previous = std::exchange(last_point, event->pt);
    if (wParam == WM_MOUSEMOVE && previous.x == event->pt.x && previous.y == event->pt.y)
      return CallNextHookEx(nullptr, code, wParam, lParam);
    report("low-level-input", {{"kind", "mouse"},
                               {"message", static_cast<std::uint64_t>(wParam)},
                               {"extra", static_cast<std::uint64_t>(event->dwExtraInfo)}});
  }
  return mouse_proc.load()(code, wParam, lParam);
}

HHOOK WINAPI set_hook(int type, HOOKPROC proc, HINSTANCE module, DWORD thread) {
  if (type == WH_KEYBOARD_LL && proc) {
    keyboard_proc = proc;
    proc = keyboard_hook;
  } else if (type == WH_MOUSE_LL && proc) {
    mouse_proc = proc;
    GetCursorPos(&last_point);
    proc = mouse_hook;
  }
  return SetWindowsHookExW(type, proc, module, thread);
}

void install() { replace_import("SetWindowsHookExW", set_hook); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
