#pragma once

#include <windows.h>

namespace pelmar {

enum class Appearance { light, dark, highContrast };

// Every colour of the interface, by its role.
struct Palette {
  COLORREF page;
  COLORREF card;
  COLORREF sidebar;
  COLORREF border;
  COLORREF primaryText;
  COLORREF secondaryText;
  COLORREF accent;

  COLORREF hero;
  COLORREF heroHeading;
  COLORREF heroDetail;

  COLORREF textOnAccent;
  COLORREF currentRailFill;
  COLORREF pressedFill;
  COLORREF disabledText;
  COLORREF disabledFill;

  COLORREF trackOff;
  COLORREF trackOffOutline;
  COLORREF settingsTrackOn;
  COLORREF settingsTrackOnDisabled;
  COLORREF trackOnDisabled;
  COLORREF knobDisabled;

  COLORREF selectedRow;
  COLORREF deviceTile;
  COLORREF deviceScreen;
};

constexpr COLORREF kWhite = RGB(255, 255, 255);

// What the user chose for Windows' apps.
Appearance system_appearance();
Palette palette_of(Appearance appearance);

}  // namespace pelmar
