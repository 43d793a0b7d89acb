// The viewer window's layout, its toolbars and full screen.
#include <windows.h>

#include <commctrl.h>
#include <windowsx.h>

#include "base/error.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

constexpr UINT_PTR kDragSubclass = 1;
// Distance in unscaled pixels on either axis; fullscreenToggleMessage passes it through scaled()
// before telling a click on the handle from a drag.
constexpr int kDragThreshold = 4;

// Places one control from a left/top/right/bottom rectangle, turning the edges into a width and
// height. A null handle is skipped, so callers can pass controls that have not been created.
// SW_SHOWNA shows the control without activating it, so a layout pass does not pull the focus
// away.
void move_to(HWND control, const RECT& place, bool shown) {
  if (!control) return;
  MoveWindow(control, place.left, place.top, place.right - place.left, place.bottom - place.top,
             TRUE);
  ShowWindow(control, shown ? SW_SHOWNA : SW_HIDE);
}

// Where the pointer was when the mouse message being handled happened: a quick drag is already
// somewhere else by the time its press is handled.
POINT message_point() {
  const DWORD position = GetMessagePos();
  // The coordinates are on the screen and signed: a monitor to the left of or above the primary
  // one gives negative values, which plain LOWORD and HIWORD would turn into large positive ones.
  return {GET_X_LPARAM(position), GET_Y_LPARAM(position)};
}

// The width of the button's text in its own font, in pixels.
int text_width(HWND button) {
  if (!button) return 0;
  const std::wstring text = window_text(button);
  const HDC context = GetDC(button);
  if (!context) return 0;
  // The button's own font has to be in the context before measuring, otherwise the width would be
  // that of the context's default font. The previous object goes back before the context is
  // released.
  const HGDIOBJ previous =
      SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageW(button, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(context, previous);
  ReleaseDC(button, context);
  return size.cx;
}

// Widths come back in the order of the handles, so the layout functions can match them to buttons
// by index. A missing button counts as 0 wide.
template <std::size_t N>
std::array<int, N> text_widths(const std::array<HWND, N>& buttons) {
  std::array<int, N> widths{};
  for (std::size_t i = 0; i < N; ++i) widths[i] = text_width(buttons[i]);
  return widths;
}

}  // namespace

// Recomputes the place of the controls from the present state and applies it, so it can be called
// after any change of size, DPI, full screen or monitor count. layout_window does the arithmetic;
// this method gathers its input and moves the windows.
void ViewerWindow::layout() {
  // A minimized window has an empty client area, so laying out then would squeeze the controls to
  // nothing.
  if (!window_ || !surface_ || hidden_ || IsIconic(window_)) return;
  const RECT area = client_rect(window_);
  const bool toolbarShown = !fullscreen_ && !collapsed_;
  // The monitor list takes up room only when there is a choice to make: with one display it stays
  // hidden, with two it appears.
  const bool monitorsShown = toolbarShown && displayIds_.size() >= 2;
  // Visibility of the password field is an input here, not a result: it is read from the control,
  // and the field and its unlock button are moved only while it is showing.
  const bool passwordShown = password_ && IsWindowVisible(password_);
  const WindowLayout placed = layout_window({.clientWidth = area.right,
                                             .clientHeight = area.bottom,
                                             .dpi = dpi_,
                                             .fullscreen = fullscreen_,
                                             .toolbarShown = toolbarShown,
                                             .monitorsShown = monitorsShown,
                                             .passwordShown = passwordShown,
                                             .textWidths = text_widths(buttons_)});
  // These controls stay hidden in the window itself. GetDlgItem looks only among the direct
  // children of window_, so the settings panel's own controls with the ids sound, fetchClipboard
  // and sendClipboard are not touched.
  for (const int hidden :
       {zoomOut, zoomIn, zoomToFit, sound, fetchClipboard, sendClipboard, clipboardNotice}) {
    ShowWindow(GetDlgItem(window_, hidden), SW_HIDE);
  }
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    move_to(buttons_[i], placed.buttons[i], toolbarShown);
  }
  move_to(monitorList_, placed.monitors, monitorsShown);
  move_to(status_, placed.status, !fullscreen_);
  move_to(toggle_, placed.toggle, !fullscreen_);
  if (passwordShown) {
    move_to(password_, placed.password, true);
    move_to(unlock_, placed.unlock, true);
  }
  // No point is given, so the floating bar keeps its stored relative position and is fitted again
  // to the present client size and DPI.
  if (fullscreen_) placeFullscreenToolbar(std::nullopt, false);
  const RECT& surface = placed.surface;
  // The surface goes to the bottom of the z-order so that sibling controls overlapping it stay on
  // top.
  SetWindowPos(surface_, HWND_BOTTOM, surface.left, surface.top, surface.right - surface.left,
               surface.bottom - surface.top, SWP_NOACTIVATE);
  updateViewport();
}

// Sets the caption and tooltip to the action a click would perform, so a collapsed toolbar reads
// "expand". The full screen handle can also be dragged, and its text gains the move hint. Pass
// first as true once per toggle, to register it with the tooltip; later calls only replace the
// text.
void ViewerWindow::updateToolbarToggle(HWND toggle, bool collapsed, bool first) {
  if (!toggle) return;
  std::wstring text = localize(collapsed ? L"원격 조작 툴바 펼치기" : L"원격 조작 툴바 접기");
  if (toggle == fullscreenToggle_)
    text += std::wstring(L"  ·  ") + localize(L"원격 조작 툴바 이동");
  SetWindowTextW(toggle, text.c_str());
  // The drawing depends on the collapsed state, so the button must be painted again even where its
  // caption is unchanged.
  InvalidateRect(toggle, nullptr, TRUE);
  if (!tooltip_) return;
  TTTOOLINFOW tool{
      .cbSize = sizeof(tool),
      .uFlags = TTF_IDISHWND | TTF_SUBCLASS | (ui_reads_right_to_left() ? TTF_RTLREADING : 0u),
      .hwnd = GetParent(toggle),
      .uId = reinterpret_cast<UINT_PTR>(toggle),
      .lpszText = text.data()};
  SendMessageW(tooltip_, first ? TTM_ADDTOOLW : TTM_UPDATETIPTEXTW, 0,
               reinterpret_cast<LPARAM>(&tool));
}

void ViewerWindow::drawToolbarToggle(const DRAWITEMSTRUCT& item) {
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(pressed ? COLOR_BTNFACE : COLOR_WINDOW));
  const GdiObject<HPEN> pen(CreatePen(PS_SOLID, 2, GetSysColor(COLOR_WINDOWTEXT)));
  // The pen is deleted when it leaves scope, so the previous object must be selected back before
  // the function ends; a pen still selected into a context cannot be deleted properly.
  const HGDIOBJ previous = SelectObject(item.hDC, pen.get());
  const int cx = (item.rcItem.left + item.rcItem.right) / 2;
  const int cy = (item.rcItem.top + item.rcItem.bottom) / 2;
  // The full screen handle shows grip dots: one row of three when collapsed, two rows when
  // expanded. With a centre of (20, 10), the expanded handle has dots at x 14, 20 and 26 on rows 7
  // and 13.
  if (item.hwndItem == fullscreenToggle_) {
    const std::vector<int> rows =
        fullscreenCollapsed_ ? std::vector<int>{cy} : std::vector<int>{cy - 3, cy + 3};
    for (const int y : rows) {
      for (const int x : {cx - 6, cx, cx + 6}) {
        MoveToEx(item.hDC, x, y - 1, nullptr);
        LineTo(item.hDC, x, y + 1);
      }
    }
  } else {
    // The sign of d flips the chevron. Collapsed, d is 3 and the line runs from cy - 3 down to cy
    // + 3 and back up, so it points down; expanded, d is -3 and it points up.
    const int d = collapsed_ ? 3 : -3;
    MoveToEx(item.hDC, cx - 6, cy - d, nullptr);
    LineTo(item.hDC, cx, cy + d);
    LineTo(item.hDC, cx + 6, cy - d);
  }
  SelectObject(item.hDC, previous);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

void ViewerWindow::endToolbarDrag() {
  // The flag is cleared before the capture is released, because ReleaseCapture sends
  // WM_CAPTURECHANGED to the toggle at once and that handler must find the drag already over.
  // Calling this without a drag does nothing.
  if (!std::exchange(dragging_, false)) return;
  if (fullscreenToggle_ && GetCapture() == fullscreenToggle_) ReleaseCapture();
}

void ViewerWindow::toggleFullscreen() {
  endToolbarDrag();
  if (fullscreen_) {
    // Cleared before the window changes, so a placeFullscreenToolbar call made while messages
    // arrive returns early instead of showing the bar again.
    fullscreen_ = false;
    if (fullscreenBar_) ShowWindow(fullscreenBar_, SW_HIDE);
    SetWindowLongPtrW(window_, GWL_STYLE, savedStyle_);
    SetWindowLongPtrW(window_, GWL_EXSTYLE, savedExStyle_);
    SetWindowPlacement(window_, &savedPlacement_);
    // Moves and resizes nothing; SWP_FRAMECHANGED makes Windows recompute the frame, without which
    // the restored styles would not fully take effect.
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    // The bar is built on first use and then kept hidden between uses. It is a popup owned by
    // window_, so it stays above it, and WS_EX_NOACTIVATE keeps a click on it from activating it.
    // The 1 by 1 size is replaced by placeFullscreenToolbar.
    if (!fullscreenBar_) {
      fullscreenBar_ = CreateWindowExW(
          WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | ui_reading_order_style(), L"PelmarRemoteWorkspace",
          localize(L"전체화면 도구"), WS_POPUP | WS_BORDER, 0, 0, 1, 1, window_, nullptr,
          GetModuleHandleW(nullptr), this);
      require(fullscreenBar_ != nullptr, "Fullscreen controls unavailable");
      fullscreenToggle_ =
          createControl(fullscreenBar_, L"BUTTON", L"", toolbarToggle, BS_OWNERDRAW);
      // The order must match the button rectangles from layout_fullscreen_toolbar, since widths,
      // handles and places are paired by index.
      const std::pair<int, const wchar_t*> buttons[] = {{koreanEnglish, L"한/영"},
                                                        {backToThisPc, L"내 PC로"},
                                                        {settings, L"설정"},
                                                        {fullscreenButton, L"전체화면 나가기"}};
      for (std::size_t i = 0; i < fullscreenButtons_.size(); ++i) {
        fullscreenButtons_[i] = createControl(fullscreenBar_, L"BUTTON",
                                              localize(buttons[i].second), buttons[i].first, 0);
      }
      updateToolbarToggle(fullscreenToggle_, fullscreenCollapsed_, true);
      require(SetWindowSubclass(fullscreenToggle_, fullscreen_toolbar_drag_proc, kDragSubclass,
                                reinterpret_cast<DWORD_PTR>(this)),
              "Fullscreen toolbar handle unavailable");
    }
    // Placement and styles are saved while the window still has its normal frame; saved any later,
    // leaving full screen would restore the borderless state.
    savedPlacement_ = {sizeof(savedPlacement_)};
    GetWindowPlacement(window_, &savedPlacement_);
    savedStyle_ = GetWindowLongPtrW(window_, GWL_STYLE);
    savedExStyle_ = GetWindowLongPtrW(window_, GWL_EXSTYLE);
    MONITORINFO monitor{sizeof(monitor)};
    // Failing here leaves the window as it was, since neither the flag nor a style has changed
    // yet.
    if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    fullscreen_ = true;
    SetWindowLongPtrW(window_, GWL_STYLE,
                      savedStyle_ & ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                                           WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    SetWindowLongPtrW(window_, GWL_EXSTYLE,
                      savedExStyle_ & ~static_cast<LONG_PTR>(WS_EX_DLGMODALFRAME |
                                                             WS_EX_CLIENTEDGE | WS_EX_STATICEDGE));
    // rcMonitor is the whole monitor, taskbar included, unlike rcWork.
    const RECT& screen = monitor.rcMonitor;
    SetWindowPos(window_, nullptr, screen.left, screen.top, screen.right - screen.left,
                 screen.bottom - screen.top, SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER);
  }
  // Both directions end here, after fullscreen_ has its new value, because layout reads it and
  // also places the floating bar when entering.
  publishHookState();
  layout();
  SetFocus(surface_);
}

// The bar's position is kept as the fractions barX_ and barY_ rather than pixels, so it survives
// changes of size and DPI. A screen point first replaces the fractions; the pixel position is then
// derived from them in either case. With moveOnly the size, the buttons and the visibility are
// left alone, which suits a drag.
void ViewerWindow::placeFullscreenToolbar(std::optional<POINT> screenPoint, bool moveOnly) {
  if (!fullscreen_ || !fullscreenBar_ || !window_ || IsIconic(window_)) return;
  const RECT area = client_rect(window_);
  const FullscreenToolbarLayout placed = layout_fullscreen_toolbar(
      area.right, dpi_, fullscreenCollapsed_, text_widths(fullscreenButtons_));
  const SIZE client{area.right, area.bottom};
  POINT origin{0, 0};
  ClientToScreen(window_, &origin);
  if (screenPoint) {
    // The point is made relative to the client area: with the client origin at (100, 50), a screen
    // point of (400, 80) becomes (300, 30).
    fractions_for_point(client, placed.size, dpi_,
                        {screenPoint->x - origin.x, screenPoint->y - origin.y}, barX_, barY_);
  }
  const POINT at = place_in_free_room(client, placed.size, dpi_, barX_, barY_);
  const int x = origin.x + at.x;
  const int y = origin.y + at.y;
  if (moveOnly) {
    SetWindowPos(fullscreenBar_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  move_to(fullscreenToggle_, placed.toggle, true);
  for (std::size_t i = 0; i < fullscreenButtons_.size(); ++i) {
    move_to(fullscreenButtons_[i], placed.buttons[i], !fullscreenCollapsed_);
  }
  SetWindowPos(fullscreenBar_, HWND_TOP, x, y, placed.size.cx, placed.size.cy,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

LRESULT CALLBACK ViewerWindow::fullscreen_toolbar_drag_proc(HWND toggle, UINT message,
                                                            WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                            DWORD_PTR data) {
  // An exception must not travel through the Windows callback, so a failure falls back to the
  // default handling of the message. The data value is the window object given to
  // SetWindowSubclass.
  try {
    return reinterpret_cast<ViewerWindow*>(data)->fullscreenToggleMessage(toggle, message, wParam,
                                                                          lParam);
  } catch (...) {
    return DefSubclassProc(toggle, message, wParam, lParam);
  }
}

// Makes one button serve as both click target and drag handle. A press records the start and takes
// the capture, moves past the threshold shift the bar, and the release either ends the drag or
// counts as a click.
LRESULT ViewerWindow::fullscreenToggleMessage(HWND toggle, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  switch (message) {
    case WM_SETCURSOR:
      if (LOWORD(lParam) != HTCLIENT) break;
      SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
      return TRUE;
    case WM_LBUTTONDOWN:
    // The press is swallowed, so the button's own click handling does not run and the release has
    // to send the click itself. A double click is treated as another press, so quick repeated
    // clicks each toggle.
    case WM_LBUTTONDBLCLK: {
      RECT place;
      GetWindowRect(fullscreenBar_, &place);
      dragToolbarAt_ = {place.left, place.top};
      dragCursorAt_ = message_point();
      dragMoved_ = false;
      SetCapture(toggle);
      // The drag begins only if the capture was really obtained; otherwise the release could be
      // missed and the bar would keep following the pointer.
      dragging_ = GetCapture() == toggle;
      return 0;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP: {
      if (!dragging_) break;
      const POINT cursor = message_point();
      // Measured from the press, not from the previous move, so rounding in the fractions does not
      // add up during a drag.
      const POINT offset{cursor.x - dragCursorAt_.x, cursor.y - dragCursorAt_.y};
      const int threshold = scaled(kDragThreshold);
      // Once set, the flag stays set until the next press, so dragging away and back is still not
      // a click. With a scaled threshold of 4, an offset of (3, 3) is a click and (4, 0) a drag.
      if (std::abs(offset.x) >= threshold || std::abs(offset.y) >= threshold) dragMoved_ = true;
      if (dragMoved_) {
        placeFullscreenToolbar(POINT{dragToolbarAt_.x + offset.x, dragToolbarAt_.y + offset.y},
                               true);
      }
      if (message == WM_LBUTTONUP) {
        // The capture is given up before the click is sent, because its handler may hide or
        // rearrange the bar.
        endToolbarDrag();
        if (!dragMoved_) {
          SendMessageW(fullscreenBar_, WM_COMMAND, MAKEWPARAM(toolbarToggle, BN_CLICKED),
                       reinterpret_cast<LPARAM>(toggle));
        }
      }
      return 0;
    }
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
      if (dragging_) {
        // Cleared first because ReleaseCapture sends WM_CAPTURECHANGED back into this handler. For
        // WM_CAPTURECHANGED itself the capture is already gone and needs no release.
        dragging_ = false;
        if (message == WM_CANCELMODE && GetCapture() == toggle) ReleaseCapture();
      }
      break;
    case WM_SHOWWINDOW:
      // A zero wParam means the toggle is being hidden, and a hidden handle must not keep the
      // mouse.
      if (!wParam) endToolbarDrag();
      break;
    default:
      break;
  }
  return DefSubclassProc(toggle, message, wParam, lParam);
}

}  // namespace pelmar
