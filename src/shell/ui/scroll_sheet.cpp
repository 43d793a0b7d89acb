#include "shell/ui/scroll_sheet.h"

#include <algorithm>

#include "base/error.h"
#include "base/rect.h"
#include "base/ui.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kViewportClass = L"PelmarSettingsViewport";
constexpr int kCardInset = 2;
constexpr int kNarrowestContent = 200;
constexpr int kScrollBarLine = 36;
constexpr int kWheelLine = 24;
constexpr UINT kDefaultWheelLines = 3;
constexpr UINT kMostWheelLines = 100;
constexpr UINT kQuietMove = SWP_NOCOPYBITS | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOZORDER;

HWND create_viewport(ControlSet& controls, const wchar_t* name) {
  const WNDCLASSW windowClass{.lpfnWndProc = DefWindowProcW,
                              .hInstance = GetModuleHandleW(nullptr),
                              .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                              .lpszClassName = kViewportClass};
  require(RegisterClassW(&windowClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS,
          "Cannot register settings viewport");
  return controls.createControl(kViewportClass, name, Command::none, WS_VSCROLL | WS_CLIPCHILDREN,
                                WS_EX_CONTROLPARENT);
}

// What controls ask of their parent, and only the top-level window can answer.
bool is_for_top_level(UINT message) {
  switch (message) {
    case WM_COMMAND:
    case WM_DRAWITEM:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return true;
    default:
      return false;
  }
}

SCROLLINFO scroll_info(HWND window) {
  SCROLLINFO info{.cbSize = sizeof info, .fMask = SIF_ALL};
  GetScrollInfo(window, SB_VERT, &info);
  return info;
}

void set_vertical_scroll(HWND window, int contentHeight, int pageHeight, int position) {
  const SCROLLINFO now = scroll_info(window);
  const SCROLLINFO wanted{.cbSize = sizeof wanted,
                          .fMask = SIF_RANGE | SIF_PAGE | SIF_POS,
                          .nMax = contentHeight - 1,
                          .nPage = static_cast<UINT>(pageHeight),
                          .nPos = position};
  if (now.nMax != wanted.nMax || now.nPage != wanted.nPage || now.nPos != wanted.nPos) {
    SetScrollInfo(window, SB_VERT, &wanted, TRUE);
  }
}

}  // namespace

ScrollSheet::ScrollSheet(ControlSet& controls, const Options& options)
    : controls_(controls),
      options_(options),
      viewport_(create_viewport(controls, options.name)),
      sheet_(CreateWindowExW(WS_EX_CONTROLPARENT, kViewportClass, L"",
                             WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 1, 1,
                             viewport_, nullptr, nullptr, nullptr)) {
  add_behaviour(
      viewport_, [this](HWND, auto... message) { return onViewportMessage(message...); },
      options.panelFailure);
  add_behaviour(
      sheet_, [this](HWND, auto... message) { return onSheetMessage(message...); },
      "Cannot initialize scrolling sheet");
}

HWND ScrollSheet::adopt(HWND control) {
  const auto behaviour = [this](HWND self, UINT message, WPARAM, LPARAM) {
    // Scrolling on a click would pull the control away from under the pointer.
    if (message == WM_SETFOCUS && GetParent(self) == sheet_ && GetKeyState(VK_LBUTTON) >= 0) {
      const int margin = controls_.theme().pixels(options_.focusMargin);
      scrollTo(scroll_ + scroll_to_reveal(self, viewport_, margin));
    }
    return std::optional<LRESULT>();
  };
  add_behaviour(control, behaviour, options_.itemFailure);
  return control;
}

int ScrollSheet::beginLayout(const Box& viewportBox, int contentHeight,
                             std::span<const Card> cards) {
  const Theme& theme = controls_.theme();
  controls_.placeControl(viewport_, viewportBox);
  contentHeight_ = theme.pixels(contentHeight);
  cardsChanged_ = !std::ranges::equal(cards, cards_);
  cards_.assign(cards.begin(), cards.end());
  moves_.clear();
  // First, because the bar takes its width from the viewport only while it is needed.
  updateScrollBar();
  return std::max(theme.dips(client_rect(viewport_).right) - 48, kNarrowestContent);
}

void ScrollSheet::place(HWND control, const Box& box) { place_page_control(control, box, false); }

void ScrollSheet::placeDropDown(HWND control, const Box& box) {
  place_page_control(control, box, true);
}

void ScrollSheet::place_page_control(HWND control, const Box& box, bool keepsHeight) {
  const auto card = std::ranges::find_if(
      cards_, [&](const Card& each) { return box.y >= each.top && box.y < each.bottom; });
  controls_.claim(control, sheet_, card == cards_.end() ? Surface::page : card->surface);

  const RECT target = controls_.theme().pixels(box);
  RECT current = rect_within(control, sheet_);
  if (keepsHeight) current.bottom = current.top + height_of(target);
  const bool shown = (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0;
  if (shown && EqualRect(&current, &target)) return;
  const bool sameSize =
      width_of(current) == width_of(target) && height_of(current) == height_of(target);
  moves_.push_back({control, target, kQuietMove | SWP_SHOWWINDOW | (sameSize ? SWP_NOSIZE : 0)});
}

void ScrollSheet::endLayout() {
  applyMoves();
  apply_sheet_scroll(cardsChanged_ || !moves_.empty());
}

void ScrollSheet::applyMoves() {
  if (moves_.empty()) return;
  HDWP batch = BeginDeferWindowPos(static_cast<int>(moves_.size()));
  for (const auto& [control, to, flags] : moves_) {
    if (!batch) break;
    batch = DeferWindowPos(batch, control, nullptr, to.left, to.top, width_of(to), height_of(to),
                           flags);
  }
  if (batch && EndDeferWindowPos(batch)) return;
  for (const auto& [control, to, flags] : moves_) {
    SetWindowPos(control, nullptr, to.left, to.top, width_of(to), height_of(to), flags);
  }
}

void ScrollSheet::updateScrollBar() {
  const int visibleHeight = client_rect(viewport_).bottom;
  scroll_ = std::clamp(scroll_, 0, std::max(contentHeight_ - visibleHeight, 0));
  set_vertical_scroll(viewport_, contentHeight_, visibleHeight, scroll_);
}

void ScrollSheet::apply_sheet_scroll(bool redraw) {
  const RECT visible = client_rect(viewport_);
  const RECT current = rect_within(sheet_, viewport_);
  const int height = std::max<int>(contentHeight_, visible.bottom);
  if (redraw || width_of(current) != visible.right || height_of(current) != height) {
    SetWindowPos(sheet_, nullptr, 0, -scroll_, visible.right, height, kQuietMove);
    RedrawWindow(viewport_, nullptr, nullptr,
                 RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE | RDW_FRAME);
  } else if (current.top != -scroll_) {
    SetWindowPos(sheet_, nullptr, 0, -scroll_, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
  }
}

void ScrollSheet::scrollTo(int position) {
  scroll_ = position;
  updateScrollBar();
  apply_sheet_scroll(false);
}

void ScrollSheet::onScrollBar(int request) {
  const SCROLLINFO bar = scroll_info(viewport_);
  const int line = controls_.theme().pixels(kScrollBarLine);
  const int page = static_cast<int>(bar.nPage);
  switch (request) {
    case SB_LINEUP:
      return scrollTo(scroll_ - line);
    case SB_LINEDOWN:
      return scrollTo(scroll_ + line);
    case SB_PAGEUP:
      return scrollTo(scroll_ - page);
    case SB_PAGEDOWN:
      return scrollTo(scroll_ + page);
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
      return scrollTo(bar.nTrackPos);
    case SB_TOP:
      return scrollTo(0);
    case SB_BOTTOM:
      return scrollTo(bar.nMax);
    default:
      return;
  }
}

void ScrollSheet::onWheel(int delta) {
  UINT lines = kDefaultWheelLines;
  SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
  const int line = controls_.theme().pixels(kWheelLine);
  const int step = lines == WHEEL_PAGESCROLL
                       ? std::max<int>(0, client_rect(viewport_).bottom - line)
                       : line * static_cast<int>(std::min(lines, kMostWheelLines));
  // Touchpads send fractions of a notch, which must add up.
  const int total = step * delta + wheelRemainder_;
  wheelRemainder_ = total % WHEEL_DELTA;
  scrollTo(scroll_ - total / WHEEL_DELTA);
}

std::optional<LRESULT> ScrollSheet::onViewportMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      return paint_window(viewport_, [this](HDC dc, const RECT& dirty) {
        FillRect(dc, &dirty, controls_.theme().brush(Surface::page));
      });
    case WM_VSCROLL:
      if (lparam != 0) return std::nullopt;
      onScrollBar(LOWORD(wparam));
      return 0;
    case WM_MOUSEWHEEL:
      onWheel(GET_WHEEL_DELTA_WPARAM(wparam));
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> ScrollSheet::onSheetMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (is_for_top_level(message)) return SendMessageW(controls_.window(), message, wparam, lparam);
  if (message == WM_ERASEBKGND) return 1;
  if (message != WM_PAINT) return std::nullopt;
  return paint_window(sheet_, [this](HDC dc, const RECT& dirty) { paintSheet(dc, dirty); });
}

void ScrollSheet::paintSheet(HDC dc, const RECT& dirty) const {
  const Theme& theme = controls_.theme();
  FillRect(dc, &dirty, theme.brush(Surface::page));
  const int right = client_rect(sheet_).right - theme.pixels(kCardInset);
  for (const Card& card : cards_) {
    const RECT rect{theme.pixels(kCardInset), theme.pixels(card.top), right,
                    theme.pixels(card.bottom)};
    if (rect.bottom <= dirty.top || rect.top >= dirty.bottom) continue;
    theme.fillRoundRect(dc, rect, theme.color(card.surface), options_.cardRadius,
                        Theme::Outline::border);
  }
  if (framed_) {
    const RECT frame = inflated(rect_within(framed_, sheet_), theme.pixels(12), theme.pixels(8));
    theme.fillRoundRect(dc, frame, theme.palette().card, 8, Theme::Outline::border);
  }
}

}  // namespace pelmar
