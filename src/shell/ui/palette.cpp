#include "shell/ui/palette.h"

#include "base/registry.h"

namespace pelmar {
namespace {

Palette themed_palette(bool isDark) {
  const auto pick = [isDark](COLORREF dark, COLORREF light) { return isDark ? dark : light; };
  return {
      .page = pick(RGB(23, 24, 28), RGB(247, 248, 251)),
      .card = pick(RGB(36, 38, 42), kWhite),
      .sidebar = pick(RGB(30, 32, 36), RGB(237, 239, 243)),
      .border = pick(RGB(57, 62, 73), RGB(226, 230, 238)),
      .primaryText = pick(RGB(240, 241, 244), RGB(28, 31, 37)),
      .secondaryText = pick(RGB(176, 183, 197), RGB(103, 113, 132)),
      .accent = pick(RGB(166, 151, 255), RGB(106, 82, 222)),
      .hero = RGB(39, 38, 66),
      .heroHeading = kWhite,
      .heroDetail = RGB(214, 212, 235),
      .textOnAccent = pick(RGB(28, 23, 46), kWhite),
      .currentRailFill = pick(RGB(57, 46, 86), RGB(232, 225, 251)),
      .pressedFill = pick(RGB(94, 78, 130), RGB(211, 202, 239)),
      .disabledText = pick(RGB(138, 147, 164), RGB(141, 150, 166)),
      .disabledFill = pick(RGB(41, 44, 51), RGB(240, 242, 246)),
      .trackOff = pick(RGB(56, 59, 67), RGB(228, 231, 237)),
      .trackOffOutline = pick(RGB(124, 129, 143), RGB(135, 143, 158)),
      .settingsTrackOn = pick(RGB(48, 183, 91), RGB(39, 156, 75)),
      .settingsTrackOnDisabled = pick(RGB(58, 82, 65), RGB(172, 199, 178)),
      .trackOnDisabled = pick(RGB(82, 73, 113), RGB(196, 185, 226)),
      .knobDisabled = pick(RGB(175, 180, 193), RGB(249, 250, 252)),
      .selectedRow = pick(RGB(53, 44, 79), RGB(242, 238, 255)),
      .deviceTile = pick(RGB(65, 59, 90), RGB(239, 234, 252)),
      .deviceScreen = pick(RGB(188, 174, 250), RGB(142, 120, 220)),
  };
}

// Switches are drawn as classic check boxes here, so their colours stay unset.
Palette high_contrast_palette() {
  const COLORREF window = GetSysColor(COLOR_WINDOW);
  const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
  const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
  return {
      .page = window,
      .card = window,
      .sidebar = window,
      .border = text,
      .primaryText = text,
      .secondaryText = text,
      .accent = highlight,
      .hero = window,
      .heroHeading = text,
      .heroDetail = text,
      .textOnAccent = GetSysColor(COLOR_HIGHLIGHTTEXT),
      .disabledText = GetSysColor(COLOR_GRAYTEXT),
      .selectedRow = highlight,
      .deviceTile = window,
      .deviceScreen = text,
  };
}

}  // namespace

Appearance system_appearance() {
  HIGHCONTRASTW contrast{.cbSize = sizeof contrast};
  if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
      (contrast.dwFlags & HCF_HIGHCONTRASTON)) {
    return Appearance::highContrast;
  }
  const Registry personalize(HKEY_CURRENT_USER,
                             LR"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)");
  return personalize.readDword(L"AppsUseLightTheme").valueOr(1) == 0 ? Appearance::dark
                                                                     : Appearance::light;
}

Palette palette_of(Appearance appearance) {
  return appearance == Appearance::highContrast ? high_contrast_palette()
                                                : themed_palette(appearance == Appearance::dark);
}

}  // namespace pelmar
