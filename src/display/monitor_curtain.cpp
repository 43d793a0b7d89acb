#include "display/monitor_curtain.h"

#include <dwmapi.h>

#include <stdexcept>

#include "base/handles.h"
#include "base/input_tag.h"
#include "base/process.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr UINT kApplyMessage = WM_APP + 31;
constexpr UINT kEscapeMessage = WM_APP + 32;
constexpr UINT kTimerPeriodMs = 250;
constexpr std::size_t kMaxMonitors = 32;
constexpr LONG kLargestSide = 32768;
constexpr int kEscapeButton = 1;
constexpr DWORD kExcludeFromCapture = 0x11;
constexpr const wchar_t* kClassName = L"PelmarMonitorCurtain";

constexpr const char* kLocalEscapeNotice = "이 PC에서 조작해 화면 가림을 해제했어요.";
constexpr const char* kDesktopChangedNotice = "Windows 화면이 전환되어 가림을 해제했어요.";
constexpr const char* kMonitorsChangedNotice =
    "모니터 구성이 바뀌어 가림을 해제했어요. 필요하면 다시 켜 주세요.";
constexpr const char* kUnavailableNotice = "현재 Windows 화면에서는 가림을 사용할 수 없어요.";
constexpr const char* kFailureNotice = "화면 가림을 적용하지 못했어요. 원격 연결은 유지돼요.";

// The hooks run on the curtain thread and find their curtain here.
thread_local MonitorCurtain* current_curtain = nullptr;

std::runtime_error windows_failure(const char* what) {
  return std::runtime_error(std::string(what) + std::to_string(GetLastError()));
}

bool supports_capture_exclusion() {
  const auto getVersion =
      find_function<LONG WINAPI(OSVERSIONINFOW*)>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!getVersion || getVersion(&version) != 0) return false;
  BOOL composition = FALSE;
  return version.dwMajorVersion >= 10 && version.dwBuildNumber >= 19041 &&
         SUCCEEDED(DwmIsCompositionEnabled(&composition)) && composition;
}

bool same_rects(const std::vector<RECT>& left, const std::vector<RECT>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (!EqualRect(&left[i], &right[i])) return false;
  return true;
}

int scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), 96); }

}  // namespace

LRESULT CALLBACK curtain_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* curtain = reinterpret_cast<MonitorCurtain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      EndPaint(window, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_COMMAND:
      if (LOWORD(wParam) != kEscapeButton) break;
      [[fallthrough]];
    case WM_CLOSE:
      if (curtain) curtain->postEscape();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Input that this program injects for the viewer carries its tag; anything else is somebody at
// the PC. Neither hook ever swallows an event.
LRESULT CALLBACK curtain_keyboard_hook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && current_curtain &&
      reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam)->dwExtraInfo != kInjectedInputTag) {
    current_curtain->postEscape();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK curtain_mouse_hook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && current_curtain &&
      reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam)->dwExtraInfo != kInjectedInputTag) {
    current_curtain->postEscape();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::vector<RECT> curtain_monitors() {
  std::vector<RECT> rects;
  const BOOL done = EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR, HDC, RECT* rect, LPARAM data) -> BOOL {
        auto& found = *reinterpret_cast<std::vector<RECT>*>(data);
        found.push_back(*rect);
        return found.size() < kMaxMonitors + 1;
      },
      reinterpret_cast<LPARAM>(&rects));
  if (!done && rects.size() <= kMaxMonitors)
    throw std::runtime_error("Monitor inventory incomplete");
  return rects;
}

MonitorCurtain::MonitorCurtain(StatusCallback status, MonitorProvider monitors)
    : status_(std::move(status)), monitors_(monitors ? std::move(monitors) : curtain_monitors) {}

std::unique_ptr<MonitorCurtain> MonitorCurtain::create(StatusCallback status,
                                                       MonitorProvider monitors) {
  std::unique_ptr<MonitorCurtain> curtain(
      new MonitorCurtain(std::move(status), std::move(monitors)));
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  curtain->thread_ = std::thread([&curtain = *curtain, &started] { curtain.run(started); });
  ready.wait();
  return curtain;
}

void MonitorCurtain::request(bool wanted) {
  wanted_ = wanted;
  if (!applyPending_.exchange(true)) {
    if (const DWORD thread = threadId_) PostThreadMessageW(thread, kApplyMessage, 0, 0);
  }
}

void MonitorCurtain::destroy() {
  if (!thread_.joinable()) return;
  if (const DWORD thread = threadId_) PostThreadMessageW(thread, WM_QUIT, 0, 0);
  thread_.join();
}

void MonitorCurtain::postEscape() {
  if (!escapePending_.exchange(true)) {
    if (const DWORD thread = threadId_) PostThreadMessageW(thread, kEscapeMessage, 0, 0);
  }
}

void MonitorCurtain::notify(bool active, const std::string& notice) {
  active_ = active;
  if (!status_) return;
  try {
    status_(active, notice);
  } catch (...) {
    // A failing listener does not change the curtain.
  }
}

void MonitorCurtain::clear(bool notifyNow, const std::string& notice) {
  if (keyboardHook_) UnhookWindowsHookEx(std::exchange(keyboardHook_, nullptr));
  if (mouseHook_) UnhookWindowsHookEx(std::exchange(mouseHook_, nullptr));
  if (escape_) DestroyWindow(std::exchange(escape_, nullptr));
  for (const HWND cover : covers_) DestroyWindow(cover);
  covers_.clear();
  rects_.clear();
  if (notifyNow) {
    notify(false, notice);
  } else {
    active_ = false;
  }
}

HWND MonitorCurtain::createCover(const RECT& rect) {
  // A layered window with WS_EX_TRANSPARENT is passed over by the mouse, with its children: the
  // escape window too, so that a viewer's click at its place reaches the window beneath. A click
  // of somebody at the PC there lifts the curtain through the mouse hook.
  const HWND window = CreateWindowExW(
      WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE | WS_EX_TRANSPARENT,
      kClassName, localize(L"화면 가리기"), WS_POPUP, rect.left, rect.top, rect.right - rect.left,
      rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!window) throw std::runtime_error("Curtain window unavailable");
  if (!SetLayeredWindowAttributes(window, 0, 0, LWA_ALPHA)) {
    DestroyWindow(window);
    throw std::runtime_error("Transparent cover unavailable");
  }
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  DwmFlush();
  // Only a cover that is proven invisible to capture may ever be revealed.
  if (!SetWindowDisplayAffinity(window, kExcludeFromCapture)) {
    const auto error = windows_failure("SetWindowDisplayAffinity failed: ");
    DestroyWindow(window);
    throw error;
  }
  DWORD affinity = 0;
  if (!GetWindowDisplayAffinity(window, &affinity) || affinity != kExcludeFromCapture) {
    const auto error = windows_failure("GetWindowDisplayAffinity failed: ");
    DestroyWindow(window);
    throw error;
  }
  return window;
}

void MonitorCurtain::layout() {
  if (!available_ || !is_expected_input_desktop()) {
    wanted_ = false;
    return clear(true, kUnavailableNotice);
  }
  const std::vector<RECT> rects = monitors_();
  if (rects.empty() || rects.size() > kMaxMonitors) throw std::runtime_error("No monitors");
  for (const RECT& rect : rects) {
    if (rect.left >= rect.right || rect.top >= rect.bottom ||
        rect.right - rect.left > kLargestSide || rect.bottom - rect.top > kLargestSide) {
      throw std::runtime_error("Invalid monitor geometry");
    }
  }
  if (active_ && same_rects(rects, rects_)) return;
  if (active_ && rects.size() == rects_.size()) {
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const RECT& r = rects[i];
      if (!SetWindowPos(covers_[i], HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
                        SWP_NOACTIVATE)) {
        throw std::runtime_error("Monitor cover resize failed");
      }
    }
    const UINT dpi = GetDpiForWindow(covers_[0]);
    const RECT& first = rects[0];
    if (!SetWindowPos(escape_, HWND_TOPMOST, first.right - scaled(240, dpi),
                      first.top + scaled(16, dpi), scaled(224, dpi), scaled(48, dpi),
                      SWP_NOACTIVATE)) {
      throw std::runtime_error("Local escape resize failed");
    }
    SetWindowPos(GetDlgItem(escape_, kEscapeButton), nullptr, 0, 0, scaled(224, dpi),
                 scaled(48, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
    rects_ = rects;
    return;
  }
  if (active_) {
    wanted_ = false;
    return clear(true, kMonitorsChangedNotice);
  }

  clear(false, "");
  rects_ = rects;
  for (const RECT& rect : rects) covers_.push_back(createCover(rect));
  const UINT dpi = GetDpiForWindow(covers_[0]);
  const RECT& first = rects[0];
  escape_ = createCover({first.right - scaled(240, dpi), first.top + scaled(16, dpi),
                         first.right - scaled(16, dpi), first.top + scaled(64, dpi)});
  if (!CreateWindowExW(0, L"BUTTON", localize(L"화면 가림 해제"), WS_CHILD | WS_VISIBLE, 0, 0,
                       scaled(224, dpi), scaled(48, dpi), escape_,
                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kEscapeButton)),
                       GetModuleHandleW(nullptr), nullptr)) {
    throw std::runtime_error("Curtain escape unavailable");
  }
  current_curtain = this;
  const HINSTANCE module = GetModuleHandleW(nullptr);
  keyboardHook_ = SetWindowsHookExW(WH_KEYBOARD_LL, curtain_keyboard_hook, module, 0);
  mouseHook_ = SetWindowsHookExW(WH_MOUSE_LL, curtain_mouse_hook, module, 0);
  if (!keyboardHook_ || !mouseHook_) throw std::runtime_error("Local escape unavailable");
  for (const HWND cover : covers_) {
    if (!SetLayeredWindowAttributes(cover, 0, 255, LWA_ALPHA))
      throw std::runtime_error("Cover reveal failed");
  }
  if (!SetLayeredWindowAttributes(escape_, 0, 255, LWA_ALPHA))
    throw std::runtime_error("Escape reveal failed");
  notify(true, "");
}

void MonitorCurtain::run(std::promise<void>& started) {
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  threadId_ = GetCurrentThreadId();

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = curtain_window_proc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  const bool registered =
      RegisterClassExW(&windowClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  if (registered && supports_capture_exclusion()) {
    try {
      DestroyWindow(createCover({0, 0, 1, 1}));
      available_ = true;
      unavailableReason_.clear();
    } catch (const std::exception& error) {
      unavailableReason_ = error.what();
    }
  }
  const UINT_PTR timer = SetTimer(nullptr, 0, kTimerPeriodMs, nullptr);
  if (!timer) available_ = false;
  started.set_value();

  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    try {
      if (message.hwnd == nullptr && message.message == kApplyMessage) {
        applyPending_ = false;
        if (!wanted_) {
          clear(true, "");
        } else {
          layout();
        }
      } else if (message.hwnd == nullptr && message.message == kEscapeMessage) {
        escapePending_ = false;
        wanted_ = false;
        if (active_) clear(true, kLocalEscapeNotice);
      } else if (message.message == WM_TIMER && message.hwnd == nullptr) {
        if (!active_) continue;
        if (!is_expected_input_desktop()) {
          wanted_ = false;
          clear(true, kDesktopChangedNotice);
        } else {
          layout();
        }
      } else {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    } catch (const std::exception&) {
      wanted_ = false;
      clear(true, kFailureNotice);
    }
  }
  if (timer) KillTimer(nullptr, timer);
  clear(false, "");
  current_curtain = nullptr;
  threadId_ = 0;
}

}  // namespace pelmar
