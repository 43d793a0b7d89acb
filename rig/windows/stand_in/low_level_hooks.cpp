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
//
// A hook must answer within the LowLevelHooksTimeout, at most 1000 ms since Windows 10 1709, and
// "If the hook procedure times out, the system passes the message to the next hook. However, on
// Windows 7 and later, the hook is silently removed without being called. There is no way for
// the application to know whether the hook is removed." (learn.microsoft.com/en-us/windows/
// win32/winmsg/lowlevelkeyboardproc, lowlevelmouseproc). So an event that waited longer than that
// for the hook's thread to come back from other work removes the hook instead; event
// "hook-removed" {kind, lateMs}.
// Setting "low-level-hooks-timeout-ms" (1000). Fault "hook-thread-stall": the hooks' thread is
// held up once for "hook-thread-stall-ms" (1700) before it takes its next message, as by work of
// its own, while somebody at the PC presses a key and moves the mouse 50 ms into it; event
// "hook-thread-stalled" as that begins. Wine itself passes an event on without a hook of another
// thread that has not answered for about two seconds (a key during a 3-second stall never
// reached the hook), so the stall stays below that.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

std::atomic<HOOKPROC> keyboard_proc = nullptr;
std::atomic<HOOKPROC> mouse_proc = nullptr;
std::atomic<HHOOK> keyboard_handle = nullptr;
std::atomic<HHOOK> mouse_handle = nullptr;
constexpr DWORD kHookThreadWait = 1000;
constexpr DWORD kStallInputDelayMs = 50;

// Since when the hooks' thread has been waiting for messages; 0 while it does other work.
thread_local DWORD waiting_since = 0;

// Whether the event came too late for the hook, which Windows then takes away. Only the time that
// the thread spent on other work counts: a waiting thread that a busy machine wakes late is
// answering, which keeps scenarios under load from losing their hooks.
bool timed_out(const char* kind, DWORD happened, std::atomic<HHOOK>& handle) {
  const bool waited = waiting_since != 0 && static_cast<LONG>(happened - waiting_since) >= 0;
  if (waited) return false;
  const DWORD late = (waiting_since != 0 ? waiting_since : GetTickCount()) - happened;
  if (late <= setting("low-level-hooks-timeout-ms", 1000).get<DWORD>()) return false;
  if (const HHOOK removed = handle.exchange(nullptr)) {
    UnhookWindowsHookEx(removed);
    report("hook-removed", {{"kind", kind}, {"lateMs", late}});
  }
  return true;
}

// The hooks run on the thread that installed them.
thread_local POINT last_point{-1, -1};
thread_local bool hook_thread = false;

LRESULT CALLBACK keyboard_hook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    if (!keyboard_handle || timed_out("key", event->time, keyboard_handle))
      return CallNextHookEx(nullptr, code, wParam, lParam);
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
    if (!mouse_handle || timed_out("mouse", event->time, mouse_handle))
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
  const HHOOK hook = SetWindowsHookExW(type, proc, module, thread);
  if (type == WH_KEYBOARD_LL) keyboard_handle = hook;
  if (type == WH_MOUSE_LL) mouse_handle = hook;
  return hook;
}

// A hook that Windows removed is no hook any more.
BOOL WINAPI unhook(HHOOK hook) {
  HHOOK expected = hook;
  if (!keyboard_handle.compare_exchange_strong(expected, nullptr)) {
    expected = hook;
    mouse_handle.compare_exchange_strong(expected, nullptr);
  }
  return UnhookWindowsHookEx(hook);
}

// Somebody at the PC: a key and a move, without the program's tag. Each waits for the hooks in
// its own thread, as input from two devices does.
void local_input(bool key) {
  Sleep(kStallInputDelayMs);
  INPUT input{};
  if (key) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = VK_SHIFT;
    SendInput(1, &input, sizeof input);
    input.ki.dwFlags = KEYEVENTF_KEYUP;
  } else {
    input.type = INPUT_MOUSE;
    input.mi = {.dx = 1, .dy = 1, .dwFlags = MOUSEEVENTF_MOVE};
  }
  SendInput(1, &input, sizeof input);
}

BOOL WINAPI get_message(MSG* message, HWND window, UINT first, UINT last) {
  if (!hook_thread) return GetMessageW(message, window, first, last);
  if (take_fault("hook-thread-stall")) {
    report("hook-thread-stalled");
    std::thread(local_input, true).detach();
    std::thread(local_input, false).detach();
    Sleep(setting("hook-thread-stall-ms", 1700).get<DWORD>());
  }
  waiting_since = GetTickCount() | 1;
  while (!PeekMessageW(message, window, first, last, PM_REMOVE)) {
    MsgWaitForMultipleObjectsEx(0, nullptr, kHookThreadWait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  waiting_since = 0;
  return message->message != WM_QUIT;
}

void install() {
  replace_import("SetWindowsHookExW", set_hook);
  replace_import("UnhookWindowsHookEx", unhook);
  replace_import("GetMessageW", get_message);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
