#include "shell/ui/button_painter.h"

#include "base/ui.h"

namespace pelmar {
namespace {

constexpr int kRadius = 8;
constexpr int kFocusInsetPixels = 4;
constexpr UINT kOneLine = DT_SINGLELINE | DT_VCENTER;

struct ButtonState {
  ButtonKind kind;
  bool onHero;
  bool current;
  bool pressed;
  bool disabled;
};

struct ButtonColors {
  COLORREF text;
  COLORREF fill;
};

ButtonColors high_contrast_colors(const ButtonState& state) {
  const bool highlighted = state.current || state.kind == ButtonKind::primary;
  const int text = highlighted ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT;
  return {GetSysColor(state.disabled ? COLOR_GRAYTEXT : text),
          GetSysColor(highlighted ? COLOR_HIGHLIGHT : COLOR_BTNFACE)};
}

ButtonColors hero_colors(const ButtonState& state) {
  if (state.disabled) return {RGB(167, 161, 188), RGB(63, 61, 82)};
  return {kWhite, state.pressed ? RGB(95, 83, 132) : RGB(78, 67, 112)};
}

ButtonColors button_colors(const Theme& theme, const ButtonState& state) {
  if (theme.highContrast()) return high_contrast_colors(state);
  if (state.onHero) return hero_colors(state);
  const Palette& palette = theme.palette();
  if (state.disabled) return {palette.disabledText, palette.disabledFill};
  if (state.pressed) return {palette.primaryText, palette.pressedFill};
  if (state.current) return {palette.accent, palette.currentRailFill};
  if (state.kind == ButtonKind::primary) return {palette.textOnAccent, palette.accent};
  return {state.kind == ButtonKind::link ? palette.secondaryText : palette.primaryText,
          palette.card};
}

void draw_caption(const Theme& theme, const DRAWITEMSTRUCT& item, ButtonLook look, Font font,
                  COLORREF color) {
  RECT area = inflated(item.rcItem, -theme.pixels(12), -theme.pixels(4));
  UINT alignment = DT_CENTER;
  if (look.kind == ButtonKind::rail) {
    const RECT icon{area.left, area.top, area.left + theme.pixels(22), area.bottom};
    theme.drawText(item.hDC, {&look.glyph, 1}, icon, Font::icon, color, kOneLine | DT_CENTER);
    area.left += theme.pixels(28);
    alignment = DT_LEFT;
  }
  const std::wstring text = window_text(item.hwndItem);
  if (theme.textWidth(item.hDC, text, font) <= area.right - area.left) {
    theme.drawText(item.hDC, text, area, font, color, kOneLine | alignment);
    return;
  }
  // Many translations are longer than the button is wide. Two small lines beat a cut word.
  area = {area.left - (alignment == DT_CENTER ? theme.pixels(6) : 0), item.rcItem.top,
          area.right + theme.pixels(6), item.rcItem.bottom};
  theme.drawWrappedText(item.hDC, text, area, Font::small, color, alignment);
}

}  // namespace

void draw_button(const Theme& theme, const DRAWITEMSTRUCT& item, ButtonLook look, Surface surface,
                 bool current) {
  const ButtonState state{.kind = look.kind,
                          .onHero = surface == Surface::hero,
                          .current = current,
                          .pressed = (item.itemState & ODS_SELECTED) != 0,
                          .disabled = (item.itemState & ODS_DISABLED) != 0};
  const ButtonColors colors = button_colors(theme, state);
  const bool flat = look.kind == ButtonKind::rail || look.kind == ButtonKind::link;

  FillRect(item.hDC, &item.rcItem, theme.brush(surface));
  if (!flat || current || state.pressed) {
    const bool outlined =
        look.kind != ButtonKind::rail && look.kind != ButtonKind::primary && !state.onHero;
    theme.fillRoundRect(item.hDC, item.rcItem, colors.fill, kRadius,
                        outlined ? Theme::Outline::border : Theme::Outline::none);
  }
  draw_caption(theme, item, look, flat && !current ? Font::body : Font::button, colors.text);
  if (shows_focus(item)) {
    const RECT focus = inflated(item.rcItem, -kFocusInsetPixels, -kFocusInsetPixels);
    DrawFocusRect(item.hDC, &focus);
  }
}

}  // namespace pelmar
