#include "shell/ui/theme.h"

#include <algorithm>

#include "base/ui.h"
#include "i18n/ui_font.h"

namespace pelmar {

Theme::Theme(UINT dpi) {
  useAppearance(system_appearance());
  static_cast<void>(createFonts(dpi));
}

void Theme::useAppearance(Appearance appearance) {
  appearance_ = appearance;
  palette_ = palette_of(appearance);
  for (const Surface surface : {Surface::page, Surface::card, Surface::hero, Surface::sidebar}) {
    brushes_[static_cast<int>(surface)].reset(CreateSolidBrush(color(surface)));
  }
}

Theme::Fonts Theme::createFonts(UINT dpi) {
  dpi_ = dpi;
  Fonts fonts;
  const auto make = [&](Font role, int size, int weight, const wchar_t* face = ui_font_face()) {
    fonts[static_cast<int>(role)] = create_ui_font(size, weight, dpi, face);
  };
  make(Font::body, 14, FW_NORMAL);
  make(Font::title, 26, FW_SEMIBOLD);
  make(Font::status, 24, FW_SEMIBOLD);
  make(Font::icon, 16, FW_NORMAL, L"Segoe MDL2 Assets");
  make(Font::small, 12, FW_NORMAL);
  make(Font::section, 16, FW_SEMIBOLD);
  make(Font::button, 14, FW_SEMIBOLD);
  make(Font::brand, 17, FW_SEMIBOLD);
  make(Font::compact, 13, FW_NORMAL);
  return std::exchange(fonts_, std::move(fonts));
}

COLORREF Theme::color(Surface surface) const {
  switch (surface) {
    case Surface::card:
      return palette_.card;
    case Surface::hero:
      return palette_.hero;
    case Surface::sidebar:
      return palette_.sidebar;
    case Surface::page:
      break;
  }
  return palette_.page;
}

RECT Theme::pixels(const Box& box) const {
  return {pixels(box.x), pixels(box.y), pixels(box.x + box.width), pixels(box.y + box.height)};
}

void Theme::fillRoundRect(HDC dc, const RECT& rect, COLORREF fill, int radiusDips,
                          Outline outline) const {
  const GdiObject<HBRUSH> brush(CreateSolidBrush(fill));
  const GdiObject<HPEN> pen(
      outline == Outline::border ? CreatePen(PS_INSIDEFRAME, pixels(1), palette_.border) : nullptr);
  const Selection withBrush(dc, brush.get());
  const Selection withPen(dc, pen ? pen.get() : GetStockObject(NULL_PEN));
  const int diameter = pixels(2 * radiusDips);
  RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, diameter, diameter);
}

void Theme::drawText(HDC dc, std::wstring_view text, RECT rect, Font role, COLORREF color,
                     UINT format) const {
  const Selection withFont(dc, font(role));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, color);
  // A sentence of a right-to-left language ends at the left, with its full stop.
  if (ui_reads_right_to_left()) format |= DT_RTLREADING;
  DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect, format | DT_NOPREFIX);
}

void Theme::drawWrappedText(HDC dc, std::wstring_view text, RECT rect, Font role, COLORREF color,
                            UINT alignment) const {
  const Selection withFont(dc, font(role));
  RECT needed = rect;
  DrawTextW(dc, text.data(), static_cast<int>(text.size()), &needed,
            DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  rect.top += std::max<LONG>(0, (rect.bottom - needed.bottom) / 2);
  drawText(dc, text, rect, role, color, alignment | DT_WORDBREAK);
}

int Theme::textWidth(HDC dc, std::wstring_view text, Font role) const {
  const Selection withFont(dc, font(role));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

}  // namespace pelmar
