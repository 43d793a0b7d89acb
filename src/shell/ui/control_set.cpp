#include "shell/ui/control_set.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <string_view>

#include "base/error.h"
#include "base/ui.h"
#include "i18n/ui_font.h"
#include "shell/ui/toggle_switch.h"

namespace pelmar {
namespace {

constexpr int kWidestColumn = 760;
// The sidebar and the margins on both sides of the column.
constexpr int kWidthBesideColumn = 260;
constexpr int kPageCardRadius = 18;

// The control's own style bit: IsWindowVisible also asks the ancestors.
bool is_shown(HWND control) { return (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

}  // namespace

ControlSet::ControlSet(HWND window) : window_(window), theme_(GetDpiForWindow(window)) {}

HWND ControlSet::createControl(const wchar_t* className, const wchar_t* text, Command id,
                               DWORD style, DWORD extendedStyle) {
  if (ui_reads_right_to_left() && lstrcmpiW(className, WC_STATICW) == 0) {
    extendedStyle |= WS_EX_RTLREADING;
  }
  const HWND control =
      CreateWindowExW(extendedStyle, className, text, style | WS_CHILD, 0, 0, 1, 1, window_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  require(control != nullptr, "Cannot create application control");
  allControls_[control] = {};
  sendFont(control, Font::body);
  return control;
}

HWND ControlSet::label(const wchar_t* text, Font font, Tone tone, DWORD style, Command id) {
  // Labels show names and paths, in which an ampersand marks no access key.
  const HWND control = createControl(L"STATIC", text, id, style | SS_NOPREFIX);
  allControls_.at(control).tone = tone;
  setFont(control, font);
  return control;
}

HWND ControlSet::button(Command id, const wchar_t* text, ButtonLook look) {
  const HWND control = createControl(L"BUTTON", text, id, BS_OWNERDRAW | WS_TABSTOP);
  allControls_.at(control).button = look;
  return control;
}

HWND ControlSet::toggle(Command id, const wchar_t* text, ToggleStyle style, DWORD extraStyle) {
  const HWND control =
      createControl(L"BUTTON", text, id, BS_AUTOCHECKBOX | WS_TABSTOP | extraStyle);
  draw_as_switch(control, theme_, drawing_, style);
  return control;
}

void ControlSet::setFont(HWND control, Font font) {
  if (std::exchange(allControls_.at(control).font, font) != font) sendFont(control, font);
}

void ControlSet::sendFont(HWND control, Font font) const {
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(font)), TRUE);
}

void ControlSet::setCurrent(HWND button, bool current) {
  if (std::exchange(allControls_.at(button).current, current) != current) {
    InvalidateRect(button, nullptr, FALSE);
  }
}

void ControlSet::beginLayout() {
  const RECT client = client_rect(window_);
  const int room = theme_.dips(client.right) - kWidthBesideColumn;
  columnWidth_ = std::min(room, kWidestColumn);
  columnOffset_ = (room - columnWidth_) / 2;
  clientHeight_ = theme_.dips(client.bottom);
  placedControls_.clear();
  pageCard_.reset();
}

void ControlSet::setPageCard(int top, int bottom) {
  pageCard_ = Box{kColumnLeft + columnOffset_, top, columnWidth_, bottom - top};
}

Surface ControlSet::surfaceUnder(const Box& box) const {
  if (box.x < kSidebarWidth) return Surface::sidebar;
  const bool onCard =
      pageCard_ && box.y >= pageCard_->y && box.y < pageCard_->y + pageCard_->height;
  return onCard ? Surface::card : Surface::page;
}

void ControlSet::claim(HWND control, HWND parent, Surface surface) {
  placedControls_.push_back(control);
  if (GetParent(control) != parent) {
    ShowWindow(control, SW_HIDE);
    SetParent(control, parent);
  }
  if (std::exchange(allControls_.at(control).surface, surface) != surface) {
    InvalidateRect(control, nullptr, TRUE);
  }
}

void ControlSet::placeControl(HWND control, Box box) {
  claim(control, window_, surfaceUnder(box));
  if (box.x >= kColumnLeft) box.x += columnOffset_;
  const RECT before = rect_within(control, window_);
  MoveWindow(control, theme_.pixels(box.x), theme_.pixels(box.y), theme_.pixels(box.width),
             theme_.pixels(box.height), TRUE);
  // A resized control would keep its old pixels, although its text wraps or centres differently.
  const RECT after = rect_within(control, window_);
  if (!EqualRect(&before, &after)) InvalidateRect(control, nullptr, TRUE);
  if (!is_shown(control)) ShowWindow(control, SW_SHOW);
}

void ControlSet::endLayout() {
  for (const auto& [control, look] : allControls_) {
    if (is_shown(control) && std::ranges::find(placedControls_, control) == placedControls_.end()) {
      ShowWindow(control, SW_HIDE);
    }
  }
  if (tabOrder_ != placedControls_) {
    tabOrder_ = placedControls_;
    for (const HWND control : tabOrder_) {
      SetWindowPos(control, HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOREDRAW);
    }
  }
  // Nothing in the sidebar depends on the layout.
  RECT content = client_rect(window_);
  content.left = theme_.pixels(kSidebarWidth);
  InvalidateRect(window_, &content, TRUE);
}

void ControlSet::use_system_theme() {
  theme_.useAppearance(system_appearance());
  themeDropDowns();
  RedrawWindow(window_, nullptr, nullptr, RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
}

void ControlSet::themeDropDowns() const {
  // A drop-down list draws its closed face with the visual style and asks for no colours, so in
  // the dark palette it takes Windows' dark style for it.
  const wchar_t* style = theme_.appearance() == Appearance::dark ? L"DarkMode_CFD" : nullptr;
  for (const auto& [control, look] : allControls_) {
    wchar_t name[16]{};
    GetClassNameW(control, name, static_cast<int>(std::size(name)));
    if (std::wstring_view(name) == WC_COMBOBOXW) SetWindowTheme(control, style, nullptr);
  }
}

void ControlSet::createFonts() {
  const Theme::Fonts previous = theme_.createFonts(GetDpiForWindow(window_));
  for (const auto& [control, look] : allControls_) sendFont(control, look.font);
  InvalidateRect(window_, nullptr, TRUE);
}

void ControlSet::paintBackground(HDC dc) const {
  RECT content = client_rect(window_);
  RECT sidebar = content;
  sidebar.right = content.left = theme_.pixels(kSidebarWidth);
  FillRect(dc, &content, theme_.brush(Surface::page));
  FillRect(dc, &sidebar, theme_.brush(Surface::sidebar));
  drawing_.drawProductImage(dc, theme_.pixels({20, 28, 36, 36}));
  theme_.drawText(dc, L"Pelmar", theme_.pixels({67, 34, 123, 26}), Font::brand,
                  theme_.palette().primaryText, DT_SINGLELINE);
  if (pageCard_) {
    theme_.fillRoundRect(dc, theme_.pixels(*pageCard_), theme_.palette().card, kPageCardRadius,
                         Theme::Outline::border);
  }
}

HBRUSH ControlSet::drawStatic(HDC dc, HWND control) const {
  // The list of an open drop-down is no control of ours.
  const auto entry = allControls_.find(control);
  const Look look = entry == allControls_.end() ? Look{.surface = Surface::card} : entry->second;
  const Palette& palette = theme_.palette();
  if (look.surface == Surface::hero) {
    SetTextColor(dc, look.font == Font::status ? palette.heroHeading : palette.heroDetail);
  } else {
    SetTextColor(dc, look.tone == Tone::primary ? palette.primaryText : palette.secondaryText);
  }
  SetBkMode(dc, OPAQUE);
  SetBkColor(dc, theme_.color(look.surface));
  return theme_.brush(look.surface);
}

void ControlSet::drawItem(const DRAWITEMSTRUCT& item) const {
  const Look& look = allControls_.at(item.hwndItem);
  draw_button(theme_, item, look.button, look.surface, look.current);
}

}  // namespace pelmar
