// Capture exclusion, which Wine refuses (8). A window's affinity is kept on the window itself, so
// that every process that asks sees it. Only the window's own process may set it, and only the
// three values that Windows knows. Event "display-affinity" {window, affinity}. What the rig's
// capture delivers does not yet leave excluded windows out.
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

void install() {
  replace_import("SetWindowDisplayAffinity", set_display_affinity);
  replace_import("GetWindowDisplayAffinity", get_display_affinity);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
