// The viewer window's low-level keyboard hook, which runs on a thread of its own and takes the
// keys that Windows would otherwise keep for itself.
#include <windows.h>

#include <future>

#include "base/error.h"
#include "base/registry.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "viewer/window/viewer_window.h"
#include "viewer/window/viewer_window_shared.h"

namespace pelmar {
namespace {

using namespace viewer_window;

constexpr Milliseconds kHookNoticeTime{10000};
constexpr std::uint32_t kHangulScan = 0x72;
constexpr std::uint32_t kHangulScanAlternative = 0xF2;

// The one window whose keyboard hook runs.
std::atomic<ViewerWindow*> hook_window = nullptr;

// As of now, which for the hook is the key that it is looking at.
bool down_now(int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; }

int keyboard_type_of(const std::wstring& driver) {
  const std::pair<const wchar_t*, int> drivers[] = {{L"kbd101a.dll", 1},
                                                    {L"kbd101b.dll", 2},
                                                    {L"kbd101c.dll", 3},
                                                    {L"kbd103.dll", 4},
                                                    {L"kbd101.dll", 4}};
  for (const auto& [name, type] : drivers) {
    if (equal_ignoring_case(driver, name)) return type;
  }
  return 0;
}

}  // namespace

void ViewerWindow::publishHookState() {
  std::uint32_t flags = 2;
  if (input_.captureAllowed() && !toolbarKeyboardMode_) {
    const bool system = settings_.capture == 1 || (settings_.capture == 0 && fullscreen_);
    flags = (system ? 1u : 0u) | (settings_.ime == 1 ? 2u : 0u);
  }
  flags |= static_cast<std::uint32_t>(settings_.hangul) << 2;
  hookFlags_.exchange(flags);
  hookChords_.exchange(settings_.fullscreen.key | settings_.fullscreen.modifiers << 8 |
                       static_cast<std::uint32_t>(settings_.release.key) << 16 |
                       settings_.release.modifiers << 24);
}

void ViewerWindow::startKeyboardHook() {
  ViewerWindow* none = nullptr;
  if (!hook_window.compare_exchange_strong(none, this)) return;
  const Registry layers(HKEY_LOCAL_MACHINE,
                        L"SYSTEM\\CurrentControlSet\\Services\\i8042prt\\Parameters");
  keyboardType_ = keyboard_type_of(layers.readString(L"LayerDriver KOR", 130).value);
  if (keyboardType_ == 0 && GetKeyboardType(0) == 8) {
    const int subtype = GetKeyboardType(1);
    if (subtype >= 3 && subtype <= 6) keyboardType_ = subtype - 2;
  }
  std::promise<DWORD> started;
  std::future<DWORD> threadId = started.get_future();
  hookThread_ = std::thread(run_viewer_keyboard_hook, std::ref(started));
  hookThreadId_ = threadId.get();
  if (hookThreadId_ == 0) {
    hookThread_.join();
    hook_window = nullptr;
    showNotice(localize(L"원격 키보드 입력을 준비하지 못했어요."), kHookNoticeTime);
  }
}

void ViewerWindow::stopKeyboardHook() {
  if (hookThread_.joinable()) {
    PostThreadMessageW(hookThreadId_, WM_QUIT, 0, 0);
    hookThread_.join();
  }
  hookThreadId_ = 0;
  ViewerWindow* self = this;
  hook_window.compare_exchange_strong(self, nullptr);
}

void ViewerWindow::run_viewer_keyboard_hook(std::promise<DWORD>& started) {
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  const HHOOK hook =
      SetWindowsHookExW(WH_KEYBOARD_LL, viewer_keyboard_hook, GetModuleHandleW(nullptr), 0);
  started.set_value(hook ? GetCurrentThreadId() : 0);
  if (!hook) return;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  UnhookWindowsHookEx(hook);
}

LRESULT CALLBACK ViewerWindow::viewer_keyboard_hook(int code, WPARAM message, LPARAM record) {
  ViewerWindow* window = hook_window.load();
  if (code == HC_ACTION && window && window->surface_) {
    try {
      if (window->hookKey(message, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(record))) return 1;
    } catch (...) {
      // A hook must answer; the key then goes on as usual.
    }
  }
  return CallNextHookEx(nullptr, code, message, record);
}

LRESULT ViewerWindow::hookKey(WPARAM message, const KBDLLHOOKSTRUCT& record) {
  const HWND surface = surface_;
  GUITHREADINFO thread{sizeof(thread)};
  const DWORD uiThread = GetWindowThreadProcessId(surface, nullptr);
  const bool focused = GetGUIThreadInfo(uiThread, &thread) && thread.hwndFocus == surface &&
                       GetForegroundWindow() == GetAncestor(surface, GA_ROOT);
  const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool release = message == WM_KEYUP || message == WM_SYSKEYUP;
  const auto key = static_cast<std::uint32_t>(record.vkCode & 0xFF);
  const bool extended = (record.flags & LLKHF_EXTENDED) != 0;
  const auto post = [&](bool up) {
    const LPARAM lParam =
        static_cast<LPARAM>((extended ? 1u << 24 : 0u) | ((record.scanCode & 0xFF) << 16) |
                            (modifiers_of(down_now) << kHookModifierShift) |
                            (up ? 0xC0000000u : (takenByHook_[key] ? 1u << 30 : 0u)));
    PostMessageW(surface, kHookedKeyMessage, key, lParam);
  };
  if (takenByHook_[key]) {
    if (focused) post(release);
    if (release) takenByHook_[key] = false;
    return 1;
  }
  const std::uint32_t flags = hookFlags_.load();
  const std::uint32_t chords = hookChords_.load();
  const std::uint32_t modifiers = modifiers_of(down_now);
  const std::uint32_t chordWord = key + modifiers * 256;
  const bool chord = chordWord == (chords & 0xFFFF) || chordWord == (chords >> 16);
  const bool altDown = (record.flags & LLKHF_ALTDOWN) != 0;
  const bool systemKey = (flags & 1) && (key == VK_LWIN || key == VK_RWIN ||
                                         ((key == VK_TAB || key == VK_ESCAPE) && altDown));
  if (press && focused && (chord || systemKey)) {
    post(false);
    takenByHook_[key] = true;
    return 1;
  }
  if (key == VK_SPACE && swallowSpace_) {
    if (release) swallowSpace_ = false;
    return 1;
  }
  if (!focused || (flags & 2)) return 0;
  const int hangul = static_cast<int>(flags >> 2);
  const HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(surface, nullptr));
  const bool korean = PRIMARYLANGID(LOWORD(reinterpret_cast<UINT_PTR>(layout))) == LANG_KOREAN;
  if (press && key == VK_SPACE && modifiers == kChordShift &&
      (hangul == 4 || (hangul == 0 && korean && keyboardType_ == 3))) {
    swallowSpace_ = true;
    PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
    return 1;
  }
  if (hangul == 6) return 0;
  const bool rightAlt = key == VK_RMENU || (key == VK_MENU && extended);
  const bool rightCtrl = key == VK_RCONTROL || (key == VK_CONTROL && extended);
  const bool dedicated = key == VK_HANGUL || record.scanCode == kHangulScan ||
                         record.scanCode == kHangulScanAlternative;
  bool isHangulKey = dedicated;
  if (!isHangulKey) {
    switch (hangul) {
      case 0:
        isHangulKey =
            korean && ((keyboardType_ <= 1 && rightAlt) || (keyboardType_ == 2 && rightCtrl));
        break;
      case 2:
        isHangulKey = rightAlt;
        break;
      case 3:
        isHangulKey = rightCtrl;
        break;
      case 5:
        isHangulKey = key == VK_CAPITAL;
        break;
      default:
        break;
    }
  }
  if (!isHangulKey) return 0;
  if (press) {
    if (hangulHeld_.exchange(1) == 0) PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
    return 1;
  }
  if (hangulHeld_.exchange(0) == 0 &&
      (record.scanCode == kHangulScan || record.scanCode == kHangulScanAlternative)) {
    PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
  }
  return 1;
}

}  // namespace pelmar
