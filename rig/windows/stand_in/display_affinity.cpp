// Capture exclusion, which Wine refuses (8). A window's affinity is kept on the window itself, so
// that every process that asks sees it. Only the window's own process may set it, and only the
// three values that Windows knows. Event "display-affinity" {window, affinity}.
// The rig's capture reads the same pixels that the PC's screen shows, so an excluded window stays
// out of both: its layered alpha goes to Wine as 0, and event "excluded-window" {window, alpha,
// rect} tells the scenario what the PC's own screen shows there; alpha 0 when it is destroyed.
#include <windows.h>

#include <cstdint>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr const wchar_t* kProperty = L"RigDisplayAffinity";
constexpr DWORD kExcludeFromCapture = 0x11;

BOOL WINAPI set_display_affinity(HWND window, DWORD affinity) {
  DWORD owner = 0;
  if (!IsWindow(window) || !GetWindowThreadProcessId(window, &owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (owner != GetCurrentProcessId()) {
    return refuse(FALSE, "SetWindowDisplayAffinity on another process's window");
  }
  if (affinity != WDA_NONE && affinity != WDA_MONITOR && affinity != kExcludeFromCapture) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Windows keeps the value as the window's; 0 is kept as no property at all.
  if (affinity == WDA_NONE) {
    RemovePropW(window, kProperty);
  } else {
    SetPropW(window, kProperty, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(affinity)));
  }
  report("display-affinity",
         {{"window", reinterpret_cast<std::uintptr_t>(window)}, {"affinity", affinity}});
  return TRUE;
}

BOOL WINAPI get_display_affinity(HWND window, DWORD* affinity) {
  if (!IsWindow(window) || !affinity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *affinity = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(GetPropW(window, kProperty)));
  return TRUE;
}

void report_excluded(HWND window, BYTE alpha) {
  RECT rect{};
  GetWindowRect(window, &rect);
  report("excluded-window", {{"window", reinterpret_cast<std::uintptr_t>(window)},
                             {"alpha", alpha},
                             {"rect", {rect.left, rect.top, rect.right, rect.bottom}}});
}

BOOL WINAPI set_layered_attributes(HWND window, COLORREF key, BYTE alpha, DWORD flags) {
  if (GetPropW(window, kProperty) == nullptr || (flags & LWA_ALPHA) == 0)
    return SetLayeredWindowAttributes(window, key, alpha, flags);
  if (!SetLayeredWindowAttributes(window, key, 0, flags)) return FALSE;
  report_excluded(window, alpha);
  return TRUE;
}

BOOL WINAPI destroy_window(HWND window) {
  if (GetPropW(window, kProperty) != nullptr) report_excluded(window, 0);
  return DestroyWindow(window);
}

void install() {
  replace_import("SetLayeredWindowAttributes", set_layered_attributes);
  replace_import("DestroyWindow", destroy_window);
  replace_import("SetWindowDisplayAffinity", set_display_affinity);
  replace_import("GetWindowDisplayAffinity", get_display_affinity);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
