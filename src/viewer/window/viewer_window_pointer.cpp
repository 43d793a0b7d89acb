// The viewer window's pointer: mouse messages, relative capture and the cursor over the picture.
#include <windows.h>

#include <windowsx.h>

#include "base/error.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

constexpr Milliseconds kButtonNoticeTime{5000};
constexpr LONG kMaxRawDelta = 16000;

}  // namespace

HCURSOR ViewerWindow::cursorAt(POINT point) {
  if (relativeCapture_) return nullptr;
  if (map_placement(cursorMapping_, point.x, point.y, cursorMapping_.generation)) {
    if (embeddedCursor_) return nullptr;
    if (const HCURSOR cursor = cursorIcon_.cursor()) return cursor;
  }
  return LoadCursorW(nullptr, IDC_ARROW);
}

bool ViewerWindow::sendPointer(std::string_view kind, POINT point, int clickCount,
                               unsigned button) {
  return input_.sendMouse(kind, point.x, point.y, input_.mapping().generation, clickCount, button,
                          relativeCapture_);
}

void ViewerWindow::releaseSurfaceCapture() {
  if (surface_ && GetCapture() == surface_) ReleaseCapture();
}

std::optional<LRESULT> ViewerWindow::pointerMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  const bool legacyMac = isMac() && !input_.extendedInput();
  switch (message) {
    case WM_MOUSEMOVE:
      if (releaseCaptureAtToolbar()) return 0;
      if (pendingDoubleClick_ &&
          (std::abs(point.x - pendingDoubleClick_->x) > GetSystemMetrics(SM_CXDRAG) / 2 ||
           std::abs(point.y - pendingDoubleClick_->y) > GetSystemMetrics(SM_CYDRAG) / 2)) {
        const POINT pressed = *std::exchange(pendingDoubleClick_, std::nullopt);
        sendPointer("mouseDown", pressed, 0, 0);
      }
      if (!relativeCapture_) sendPointer("mouseMove", point, 0, 0);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONDBLCLK: {
      toolbarKeyboardMode_ = false;
      SetFocus(surface_);
      refresh();
      if (map_placement(cursorMapping_, point.x, point.y, cursorMapping_.generation) &&
          !relativeCapture_ && settings_.relativeMouse && input_.extendedInput() &&
          input_.captureAllowed()) {
        startRelativeCapture();
      }
      if (input_.captureAllowed() && GetCapture() != surface_) SetCapture(surface_);
      const bool x = message == WM_XBUTTONDOWN || message == WM_XBUTTONDBLCLK;
      const unsigned button = x ? (HIWORD(wParam) == XBUTTON1 ? 3 : 4) : 0;
      if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) {
        clickCount_ =
            clicks_.press(static_cast<std::uint32_t>(GetMessageTime()), point, GetDoubleClickTime(),
                          {GetSystemMetrics(SM_CXDOUBLECLK), GetSystemMetrics(SM_CYDOUBLECLK)});
        if (legacyMac && message == WM_LBUTTONDBLCLK) {
          pendingDoubleClick_ = point;
          return 0;
        }
        sendPointer("mouseDown", point, clickCount_, 0);
      } else if (message == WM_RBUTTONDOWN || message == WM_RBUTTONDBLCLK) {
        if (input_.extendedInput()) sendPointer("rightMouseDown", point, 0, 0);
      } else if (message == WM_MBUTTONDOWN || message == WM_MBUTTONDBLCLK) {
        sendPointer("middleMouseDown", point, 0, 0);
        if (!input_.middleSupported()) {
          showNotice(localize(L"이 마우스 버튼을 사용하려면 원격 앱을 업데이트해 주세요."),
                     kButtonNoticeTime);
        }
      } else {
        sendPointer("auxiliaryMouseDown", point, 0, button);
        if (!input_.extendedInput()) {
          showNotice(localize(L"이 마우스 버튼을 사용하려면 원격 앱을 업데이트해 주세요."),
                     kButtonNoticeTime);
        }
      }
      return x ? TRUE : 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP: {
      if (message == WM_LBUTTONUP && pendingDoubleClick_) {
        pendingDoubleClick_.reset();
        sendPointer("leftClick", point, 2, 0);
        if (!input_.anyButtonDown()) releaseSurfaceCapture();
        return 0;
      }
      if (message == WM_LBUTTONUP) {
        sendPointer("mouseUp", point, clickCount_, 0);
      } else if (message == WM_RBUTTONUP) {
        sendPointer(input_.extendedInput() ? "rightMouseUp" : "rightClick", point, 0, 0);
      } else if (message == WM_MBUTTONUP) {
        sendPointer("middleMouseUp", point, 0, 0);
      } else {
        sendPointer("auxiliaryMouseUp", point, 0, HIWORD(wParam) == XBUTTON1 ? 3 : 4);
      }
      if (!input_.anyButtonDown() && !relativeCapture_) releaseSurfaceCapture();
      return message == WM_XBUTTONUP ? TRUE : 0;
    }
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
      const double delta = GET_WHEEL_DELTA_WPARAM(wParam) / 3.0;
      std::optional<std::pair<double, double>> at;
      if (isMac() && !relativeCapture_) {
        POINT screen = point;
        ScreenToClient(surface_, &screen);
        at = std::pair<double, double>(screen.x, screen.y);
      }
      if (message == WM_MOUSEWHEEL) {
        input_.sendScroll(0, delta, at, input_.mapping().generation);
      } else {
        input_.sendScroll(delta, 0, at, input_.mapping().generation);
      }
      return 0;
    }
    case WM_INPUT:
      if (!releaseCaptureAtToolbar() && relativeCapture_) rawInput(lParam);
      return std::nullopt;
    case WM_CAPTURECHANGED:
      if (reinterpret_cast<HWND>(lParam) != surface_) {
        const bool held = input_.anythingHeld();
        endRelativeCapture();
        pendingDoubleClick_.reset();
        if (held) {
          input_.releaseAll();
          resetKeyState();
        }
      }
      return 0;
    default:
      return std::nullopt;
  }
}

bool ViewerWindow::startRelativeCapture() {
  const RAWINPUTDEVICE mouse{.usUsagePage = 1, .usUsage = 2, .dwFlags = 0, .hwndTarget = surface_};
  if (!RegisterRawInputDevices(&mouse, 1, sizeof(mouse))) return false;
  RECT area = client_rect(window_);
  MapWindowPoints(window_, nullptr, reinterpret_cast<POINT*>(&area), 2);
  if (!ClipCursor(&area)) {
    const RAWINPUTDEVICE removed{.usUsagePage = 1, .usUsage = 2, .dwFlags = RIDEV_REMOVE};
    RegisterRawInputDevices(&removed, 1, sizeof(removed));
    return false;
  }
  relativeCapture_ = true;
  return true;
}

void ViewerWindow::endRelativeCapture() {
  if (!relativeCapture_) return;
  const RAWINPUTDEVICE removed{.usUsagePage = 1, .usUsage = 2, .dwFlags = RIDEV_REMOVE};
  RegisterRawInputDevices(&removed, 1, sizeof(removed));
  ClipCursor(nullptr);
  relativeCapture_ = false;
  releaseSurfaceCapture();
}

bool ViewerWindow::releaseCaptureAtToolbar() {
  if (!relativeCapture_ || input_.anyButtonDown()) return false;
  POINT cursor;
  if (!GetCursorPos(&cursor)) return false;
  bool atToolbar = false;
  RECT place;
  if (fullscreen_ && fullscreenBar_) {
    GetWindowRect(fullscreenBar_, &place);
    atToolbar = PtInRect(&place, cursor) != FALSE;
  } else {
    RECT surfacePlace;
    GetWindowRect(window_, &place);
    GetWindowRect(surface_, &surfacePlace);
    atToolbar = PtInRect(&place, cursor) && cursor.y < surfacePlace.top;
  }
  if (!atToolbar) return false;
  returnInputToLocal();
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  return true;
}

void ViewerWindow::rawInput(LPARAM lParam) {
  RAWINPUT raw{};
  UINT size = sizeof(raw);
  if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &raw, &size,
                      sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1) ||
      raw.header.dwType != RIM_TYPEMOUSE || (raw.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE)) {
    return;
  }
  double x = std::clamp(raw.data.mouse.lLastX, -kMaxRawDelta, kMaxRawDelta);
  double y = std::clamp(raw.data.mouse.lLastY, -kMaxRawDelta, kMaxRawDelta);
  while (x != 0 || y != 0) {
    const double stepX = std::clamp(x, -ViewerInput::kMaxDelta, ViewerInput::kMaxDelta);
    const double stepY = std::clamp(y, -ViewerInput::kMaxDelta, ViewerInput::kMaxDelta);
    if (!input_.sendMouseDelta(stepX, stepY)) return;
    x -= stepX;
    y -= stepY;
  }
}

}  // namespace pelmar
