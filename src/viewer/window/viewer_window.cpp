#include "viewer/window/viewer_window.h"

#include "base/error.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kClassName = L"PelmarRemoteWorkspace";
constexpr int kIconResource = 101;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 16;
constexpr Milliseconds kHeartbeatInterval{500};
constexpr SIZE kInitialSize{1100, 760};
constexpr SIZE kSmallestSize{480, 360};

const wchar_t* ending_text() { return localize(L"연결을 종료하고 있어요…"); }
const wchar_t* preparing_text() { return localize(L"연결을 준비하고 있어요…"); }

std::wstring on_one_line(const std::string& name) {
  std::wstring text = utf8_to_wide(name);
  std::ranges::replace_if(text, [](wchar_t c) { return c < L' ' || c == 127; }, L' ');
  return text;
}

std::wstring status_text(const ViewerSnapshot& snapshot, const std::wstring& hostName) {
  if (!snapshot.notice.empty()) return snapshot.notice;
  if (snapshot.ending) return ending_text();
  if (snapshot.videoReady) {
    return hostName.empty() ? localize(L"연결됨") : localize(L"연결됨 · ") + hostName;
  }
  return snapshot.live ? localize(L"화면을 기다리고 있어요…") : preparing_text();
}

}  // namespace

ViewerWindow::ViewerWindow(std::string sessionId, ViewerWindowCallbacks callbacks)
    : callbacks_(std::move(callbacks)), input_(std::move(sessionId), callbacks_.send) {
  require(callbacks_.snapshot && callbacks_.send, "Missing viewer workspace owner");
  try {
    create();
  } catch (...) {
    // No destructor will run, and the windows point at this object.
    destroy();
    throw;
  }
}

void ViewerWindow::create() {
  const HINSTANCE program = GetModuleHandleW(nullptr);
  const WNDCLASSW windowClass{.style = CS_DBLCLKS,
                              .lpfnWndProc = windowProc,
                              .hInstance = program,
                              .hIcon = LoadIconW(program, MAKEINTRESOURCEW(kIconResource)),
                              .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                              .hbrBackground = GetSysColorBrush(COLOR_WINDOW),
                              .lpszClassName = kClassName};
  require(RegisterClassW(&windowClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS,
          "Viewer workspace class");
  window_ = CreateWindowExW(0, kClassName, localize(L"펠마르 · 원격 화면"),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                            kInitialSize.cx, kInitialSize.cy, nullptr, nullptr, program, this);
  require(window_ != nullptr, "Viewer workspace window");

  disconnect_ = createControl(L"BUTTON", localize(L"연결 종료"), Control::disconnect, WS_TABSTOP);
  backToThisPc_ = createControl(L"BUTTON", localize(L"내 PC로"), Control::backToThisPc, WS_TABSTOP);
  status_ = createControl(L"STATIC", preparing_text(), Control::status, SS_CENTER);
  require(disconnect_ && backToThisPc_ && status_, "Viewer control unavailable");
  surface_ = createControl(kClassName, localize(L"원격 컴퓨터 화면"), Control::surface, WS_TABSTOP);
  require(surface_ != nullptr, "Viewer video surface");
  apply_ui_font(window_, GetDpiForWindow(window_), font_);
  layout();

  SetTimer(window_, kRefreshTimer, kRefreshMs, nullptr);
  ShowWindow(window_, SW_SHOWNORMAL);
  // A process's first call obeys the way in which it was started, which may be hidden.
  if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOWNORMAL);
}

HWND ViewerWindow::createControl(const wchar_t* className, const wchar_t* text, Control id,
                                 DWORD style) {
  return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 1, 1, window_,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), this);
}

void ViewerWindow::destroy() {
  closing_ = true;
  if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK ViewerWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const void* owner = reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  auto* self = reinterpret_cast<ViewerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  try {
    return self->handleMessage(window, message, wParam, lParam);
  } catch (...) {
    if (self->status_) SetWindowTextW(self->status_, localize(L"화면 조작을 처리하지 못했어요."));
    return 0;
  }
}

LRESULT ViewerWindow::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::optional<LRESULT> result;
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    (window == window_ ? window_ : surface_) = nullptr;
  } else if (window == window_) {
    result = handleWindowMessage(message, wParam, lParam);
  } else if (window == surface_) {
    result = handleSurfaceMessage(message);
  }
  return result ? *result : DefWindowProcW(window, message, wParam, lParam);
}

std::optional<LRESULT> ViewerWindow::handleWindowMessage(UINT message, WPARAM wParam,
                                                         LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {scaled(kSmallestSize.cx),
                                                               scaled(kSmallestSize.cy)};
      return 0;
    case WM_SHOWWINDOW:
      hidden_ = wParam == FALSE;
      followVisibility(/*shown=*/true);
      return std::nullopt;
    case WM_SIZE:
      followVisibility(/*shown=*/false);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) requestRedraw(true);
      return std::nullopt;
    case WM_DPICHANGED: {
      const RECT& place = *reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, place.left, place.top, place.right - place.left,
                   place.bottom - place.top, SWP_NOACTIVATE | SWP_NOZORDER);
      apply_ui_font(window_, HIWORD(wParam), font_);
      layout();
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
      SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_SETFOCUS:
      SetFocus(surface_);
      return 0;
    case WM_TIMER:
      refresh();
      return 0;
    case WM_CLOSE:
      requestClose();
      return 0;
    case WM_COMMAND:
      if (Control{LOWORD(wParam)} == Control::disconnect) requestClose();
      if (Control{LOWORD(wParam)} == Control::backToThisPc) ShowWindow(window_, SW_MINIMIZE);
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> ViewerWindow::handleSurfaceMessage(UINT message) {
  if (message == WM_ERASEBKGND) return 1;
  if (message != WM_PAINT) return std::nullopt;
  ValidateRect(surface_, nullptr);
  requestRedraw(false);
  return 0;
}

void ViewerWindow::followVisibility(bool shown) {
  const bool wasOutOfSight = std::exchange(wasOutOfSight_, isOutOfSight());
  if (isOutOfSight()) return updateViewport();
  layout();
  if (shown || wasOutOfSight) requestRedraw(true);
}

int ViewerWindow::scaled(int length) const {
  return MulDiv(length, static_cast<int>(GetDpiForWindow(window_)), USER_DEFAULT_SCREEN_DPI);
}

void ViewerWindow::layout() {
  if (!surface_ || isOutOfSight()) return;
  const RECT area = client_rect(window_);
  const int top = scaled(76);
  MoveWindow(status_, scaled(42), scaled(7), std::max<int>(scaled(100), area.right - scaled(50)),
             scaled(24), TRUE);
  MoveWindow(backToThisPc_, scaled(8), scaled(36), scaled(110), scaled(32), TRUE);
  MoveWindow(disconnect_, scaled(124), scaled(36), scaled(94), scaled(32), TRUE);
  SetWindowPos(surface_, HWND_BOTTOM, 0, top, std::max<int>(area.right, 1),
               std::max<int>(area.bottom - top, 1), SWP_NOACTIVATE);
  updateViewport();
}

void ViewerWindow::updateViewport() {
  if (!surface_ || !callbacks_.viewport) return;
  const RECT area = isOutOfSight() ? RECT{} : client_rect(surface_);
  callbacks_.viewport(
      {static_cast<std::uint32_t>(area.right), static_cast<std::uint32_t>(area.bottom)}, {});
}

void ViewerWindow::requestRedraw(bool staleCheck) {
  if (!closing_ && surface_ && !isOutOfSight() && callbacks_.redraw) callbacks_.redraw(staleCheck);
}

void ViewerWindow::requestClose() {
  if (std::exchange(closing_, true)) return;
  SetWindowTextW(status_, ending_text());
  if (callbacks_.endSession) callbacks_.endSession();
}

void ViewerWindow::refresh() {
  if (closing_) return;
  const ViewerSnapshot snapshot = callbacks_.snapshot();
  if (!snapshot.capabilities.is_null()) {
    input_.updateHost(snapshot.capabilities, unix_milliseconds());
    if (const TimePoint now = monotonic_now(); now >= nextHeartbeatAt_) {
      nextHeartbeatAt_ = now + kHeartbeatInterval;
      input_.sendHeartbeat(snapshot.allows("audio"), snapshot.live);
    }
  }
  const std::wstring hostName = on_one_line(snapshot.hostName);
  if (!hostName.empty()) set_window_text_if_changed(window_, localize(L"펠마르 · ") + hostName);
  set_window_text_if_changed(status_, status_text(snapshot, hostName));
}

}  // namespace pelmar
