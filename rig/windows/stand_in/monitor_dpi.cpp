// The monitor's scale as a per-monitor aware program sees it; Wine keeps every window at 96 DPI.
// Setting "monitor-dpi": the DPI of the PC's monitor from now on. The scenario tells a window of
// the change with `Window.change_dpi` (rig/pc/agent.py), as Windows would with WM_DPICHANGED.
#include <windows.h>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

UINT WINAPI get_dpi_for_window(HWND window) {
  const UINT own = GetDpiForWindow(window);
  // 0 is Windows' answer for a handle that is no window.
  if (own == 0) return 0;
  const Json dpi = setting("monitor-dpi");
  return dpi.is_number_unsigned() ? dpi.get<UINT>() : own;
}

void install() { replace_import("GetDpiForWindow", get_dpi_for_window); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
