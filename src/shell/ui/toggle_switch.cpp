#include "shell/ui/toggle_switch.h"

#include <commctrl.h>

#include <algorithm>

#include "base/ui.h"

namespace pelmar {
namespace {

// The switch and the gap before it.
constexpr int kWidthAfterText = 51;
constexpr int kTextGap = 8;
constexpr int kClassicBoxSize = 18;

ToggleColors toggle_colors(const Palette& palette, ToggleStyle style, bool checked, bool enabled) {
  const COLORREF knob = enabled ? kWhite : palette.knobDisabled;
  if (!checked) return {palette.trackOff, palette.trackOffOutline, knob};
  COLORREF track = enabled ? palette.accent : palette.trackOnDisabled;
  if (style == ToggleStyle::afterText) {
    track = enabled ? palette.settingsTrackOn : palette.settingsTrackOnDisabled;
  }
  return {track, track, knob};
}

void paint_switch(HWND box, HDC dc, const Theme& theme, const SmoothDrawing& drawing,
                  ToggleStyle style) {
  const RECT client = client_rect(box);
  const std::wstring text = window_text(box);
  const bool checked = is_checked(box);
  const bool enabled = IsWindowEnabled(box);
  const Palette& palette = theme.palette();
  const int textWidth = theme.textWidth(dc, text, Font::body);
  FillRect(dc, &client, theme.brush(Surface::card));

  int width = client.right;
  if (style == ToggleStyle::afterText) {
    width = std::min(width, textWidth + theme.pixels(kWidthAfterText));
  }
  const ToggleGeometry geometry = toggle_geometry(width, client.bottom, theme.dpi(), checked);
  const int trackLeft = static_cast<int>(geometry.trackX);
  if (theme.highContrast()) {
    const int size = theme.pixels(kClassicBoxSize);
    const int top = (client.bottom - size) / 2;
    RECT glyph{trackLeft, top, trackLeft + size, top + size};
    DrawFrameControl(
        dc, &glyph, DFC_BUTTON,
        DFCS_BUTTONCHECK | (checked ? DFCS_CHECKED : 0) | (enabled ? 0 : DFCS_INACTIVE));
  } else {
    drawing.drawToggle(dc, geometry, toggle_colors(palette, style, checked, enabled));
  }

  // Two lines of the body font are taller than the control.
  const RECT area{0, 0, trackLeft - theme.pixels(kTextGap), client.bottom};
  theme.drawWrappedText(dc, text, area, textWidth > area.right ? Font::small : Font::body,
                        enabled ? palette.primaryText : palette.secondaryText);
  if (GetFocus() == box && !(SendMessageW(box, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS)) {
    const RECT focus = inflated(client, -1, -1);
    DrawFocusRect(dc, &focus);
  }
}

// On these the check box paints itself directly, in its ordinary look.
bool repaints_itself(UINT message) {
  constexpr std::array<UINT, 10> kMessages{BM_SETCHECK, BM_SETSTATE,  WM_KEYUP,  WM_UPDATEUISTATE,
                                           WM_SETFOCUS, WM_KILLFOCUS, WM_ENABLE, WM_SETTEXT,
                                           WM_SETFONT,  WM_LBUTTONUP};
  return std::ranges::find(kMessages, message) != kMessages.end();
}

}  // namespace

void draw_as_switch(HWND box, const Theme& theme, const SmoothDrawing& drawing, ToggleStyle style) {
  const auto behaviour = [&theme, &drawing, style](HWND self, UINT message, WPARAM wparam,
                                                   LPARAM lparam) -> std::optional<LRESULT> {
    if (message == WM_ERASEBKGND) return 1;
    if (message == WM_PAINT) {
      return paint_window(
          self, [&](HDC dc, const RECT&) { paint_switch(self, dc, theme, drawing, style); });
    }
    if (!repaints_itself(message)) return std::nullopt;
    const LRESULT answer = DefSubclassProc(self, message, wparam, lparam);
    InvalidateRect(self, nullptr, TRUE);
    return answer;
  };
  add_behaviour(box, behaviour, "Cannot initialize checkbox presentation");
}

}  // namespace pelmar
