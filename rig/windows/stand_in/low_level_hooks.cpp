// Low-level keyboard and mouse hooks. Wine calls a mouse hook with a move to where the pointer
// already is whenever windows appear under it; Windows calls it only for input, so such a move is
// not passed on. Each event that reaches the program's hook is reported, so that a scenario sees
// what it saw. Event "low-level-input" {kind, key, message, extra}; message is the
// hook's wParam, such as WM_KEYUP.
//
// Windows calls the hooks for every event, in order. Wine takes a hook's thread for hung when it
// has not asked for a message for five seconds and is not waiting for one, and then queues the
// event without calling the hook. A hook thread that has slept in GetMessageW longer than that
// is in that state from the moment an event wakes it until it runs: an event that comes in
// between, such as the release of a key just pressed, passes the hook and overtakes the press,
// which is still at the hook. The hook's thread therefore asks for messages at least every
// second while it waits.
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
constexpr DWORD kHookThreadWait = 1000;

// The hooks run on the thread that installed them.
thread_local POINT last_point{-1, -1};
thread_local bool hook_thread = false;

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
  if (type == WH_KEYBOARD_LL || type == WH_MOUSE_LL) hook_thread = true;
  return SetWindowsHookExW(type, proc, module, thread);
}

BOOL WINAPI get_message(MSG* message, HWND window, UINT first, UINT last) {
  if (!hook_thread) return GetMessageW(message, window, first, last);
  while (!PeekMessageW(message, window, first, last, PM_REMOVE)) {
    MsgWaitForMultipleObjectsEx(0, nullptr, kHookThreadWait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  return message->message != WM_QUIT;
}

void install() {
  replace_import("SetWindowsHookExW", set_hook);
  replace_import("GetMessageW", get_message);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
