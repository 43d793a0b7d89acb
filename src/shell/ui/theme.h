#pragma once

#include <windows.h>

#include <array>
#include <string_view>

#include "base/handles.h"
#include "base/scope_exit.h"
#include "shell/ui/palette.h"

namespace pelmar {

enum class Font { body, title, status, icon, small, section, button, brand, compact };

// What a control stands on.
enum class Surface { page, card, hero, sidebar };

// A rectangle in device-independent pixels.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Selects a pen, brush or font into a device context for a scope.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() { SelectObject(dc_, previous_); }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// The colours, fonts and scale of one top-level window, and the shapes drawn with them. UI thread.
class Theme {
 public:
  using Fonts = std::array<GdiObject<HFONT>, 9>;

  explicit Theme(UINT dpi);

  void useAppearance(Appearance appearance);
  // Returns the old fonts, which must live until no control uses them.
  [[nodiscard]] Fonts createFonts(UINT dpi);

  Appearance appearance() const { return appearance_; }
  bool highContrast() const { return appearance_ == Appearance::highContrast; }
  const Palette& palette() const { return palette_; }
  COLORREF color(Surface surface) const;
  HBRUSH brush(Surface surface) const { return brushes_[static_cast<int>(surface)].get(); }
  HFONT font(Font role) const { return fonts_[static_cast<int>(role)].get(); }

  UINT dpi() const { return dpi_; }
  int pixels(int dips) const { return MulDiv(dips, static_cast<int>(dpi_), kBaseDpi); }
  int dips(int pixels) const { return MulDiv(pixels, kBaseDpi, static_cast<int>(dpi_)); }
  // Scales the corners, so that boxes which touch still do at any scale.
  RECT pixels(const Box& box) const;

  enum class Outline { none, border };
  void fillRoundRect(HDC dc, const RECT& rect, COLORREF fill, int radiusDips,
                     Outline outline) const;
  // `format` holds DT_ flags. An ampersand is an ordinary character.
  void drawText(HDC dc, std::wstring_view text, RECT rect, Font role, COLORREF color,
                UINT format) const;
  // Wraps the text and centres it vertically, or starts at the top when it is too tall.
  void drawWrappedText(HDC dc, std::wstring_view text, RECT rect, Font role, COLORREF color,
                       UINT alignment = DT_LEFT) const;
  int textWidth(HDC dc, std::wstring_view text, Font role) const;

 private:
  static constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;

  UINT dpi_ = kBaseDpi;
  Appearance appearance_ = Appearance::light;
  Palette palette_{};
  std::array<GdiObject<HBRUSH>, 4> brushes_;
  Fonts fonts_;
};

inline RECT inflated(RECT rect, int dx, int dy) {
  InflateRect(&rect, dx, dy);
  return rect;
}

// Answers WM_PAINT. `draw` takes the device context and the rectangle that needs painting.
template <typename Draw>
LRESULT paint_window(HWND window, Draw draw) {
  PAINTSTRUCT paint{};
  const HDC dc = BeginPaint(window, &paint);
  const ScopeExit end([&] { EndPaint(window, &paint); });
  draw(dc, paint.rcPaint);
  return 0;
}

}  // namespace pelmar
