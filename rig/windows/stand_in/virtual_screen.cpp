// A second monitor beside the PC's one. Wine's screen is a single monitor at (0, 0); setting
// "monitor-beside" [left, top, right, bottom] places another, in desktop coordinates, left of or
// above it, which only the virtual screen's metrics show: it has no pixels, windows or input of
// its own.
//
// "The bounding rectangle of all the monitors is the virtual screen", and with a monitor left of
// or above the primary one its corner (SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN) is negative
// (learn.microsoft.com/en-us/windows/win32/gdi/the-virtual-screen, GetSystemMetrics). With
// MOUSEEVENTF_VIRTUALDESK "the coordinates map to the entire virtual desktop" (MOUSEINPUT), so
// such moves are carried over to Wine's smaller virtual screen, to the same desktop pixel. While
// the display configuration lags behind a change of mode (graphics/screen.h), the metrics, and such
// moves, have the old size.
#include "rig/windows/stand_in/virtual_screen.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr double kAbsoluteRange = 65'535;

RECT wine_screen() {
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return {left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN),
          top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

bool beside(RECT& monitor) {
  const Json given = setting("monitor-beside");
  if (!given.is_array() || given.size() != 4) return false;
  monitor = {given[0].get<LONG>(), given[1].get<LONG>(), given[2].get<LONG>(),
             given[3].get<LONG>()};
  return true;
}

int WINAPI get_system_metrics(int index) {
  if (index == SM_CXSCREEN || index == SM_CYSCREEN) {
    const auto lag = lagging_configuration();
    if (!lag) return GetSystemMetrics(index);
    return index == SM_CXSCREEN ? lag->shown.cx : lag->shown.cy;
  }
  if (index < SM_XVIRTUALSCREEN || index > SM_CMONITORS) return GetSystemMetrics(index);
  const auto lag = lagging_configuration();
  RECT other;
  const bool hasOther = beside(other);
  if (!hasOther && !lag) return GetSystemMetrics(index);
  const RECT screen = virtual_screen();
  switch (index) {
    case SM_XVIRTUALSCREEN:
      return screen.left;
    case SM_YVIRTUALSCREEN:
      return screen.top;
    case SM_CXVIRTUALSCREEN:
      return screen.right - screen.left;
    case SM_CYVIRTUALSCREEN:
      return screen.bottom - screen.top;
    default:
      return GetSystemMetrics(SM_CMONITORS) + (hasOther ? 1 : 0);
  }
}

LONG carry(LONG given, LONG fromStart, LONG fromSize, LONG toStart, LONG toSize) {
  const double pixel = fromStart + given * (fromSize - 1) / kAbsoluteRange;
  return static_cast<LONG>(std::lround((pixel - toStart) * kAbsoluteRange / (toSize - 1)));
}

UINT WINAPI send_input(UINT count, INPUT* inputs, int size) {
  RECT other;
  if (!inputs || size != sizeof(INPUT) || (!beside(other) && !lagging_configuration()))
    return SendInput(count, inputs, size);
  const RECT from = virtual_screen();
  const RECT to = wine_screen();
  std::vector<INPUT> carried(inputs, inputs + count);
  for (INPUT& input : carried) {
    constexpr DWORD kVirtualAbsolute = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    if (input.type != INPUT_MOUSE || (input.mi.dwFlags & kVirtualAbsolute) != kVirtualAbsolute)
      continue;
    input.mi.dx =
        carry(input.mi.dx, from.left, from.right - from.left, to.left, to.right - to.left);
    input.mi.dy = carry(input.mi.dy, from.top, from.bottom - from.top, to.top, to.bottom - to.top);
  }
  return SendInput(count, carried.data(), size);
}

void install() {
  replace_import("GetSystemMetrics", get_system_metrics);
  replace_import("SendInput", send_input);
}

const Facility facility(install);

}  // namespace

RECT virtual_screen() {
  RECT screen = as_configured(wine_screen());
  RECT other;
  if (beside(other)) {
    screen = {std::min(screen.left, other.left), std::min(screen.top, other.top),
              std::max(screen.right, other.right), std::max(screen.bottom, other.bottom)};
  }
  return screen;
}

}  // namespace stand_in
