#pragma once

#include <windows.h>

#include "shell/ui/theme.h"

namespace pelmar {

enum class ButtonKind { plain, primary, rail, link };

struct ButtonLook {
  ButtonKind kind = ButtonKind::plain;
  // For rail buttons: a character of the icon font.
  wchar_t glyph = 0;
};

constexpr ButtonLook kPrimaryButton{ButtonKind::primary};
constexpr ButtonLook kLinkButton{ButtonKind::link};

// `current` is for the rail button of the page that is shown.
void draw_button(const Theme& theme, const DRAWITEMSTRUCT& item, ButtonLook look, Surface surface,
                 bool current);

// Whether an owner-drawn item has the focus and the user wants to see that.
inline bool shows_focus(const DRAWITEMSTRUCT& item) {
  return (item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT);
}

}  // namespace pelmar
