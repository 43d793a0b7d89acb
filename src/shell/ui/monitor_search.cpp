#include "shell/ui/monitor_search.h"

#include <cwchar>

namespace pelmar {

BOOL CALLBACK find_monitor_by_device_name(HMONITOR monitor, HDC, RECT*, LPARAM search) {
  auto& wanted = *reinterpret_cast<MonitorSearch*>(search);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // A monitor that cannot be asked about is not the one searched for; the others may be.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  // Exact: a name that only starts like the searched one, or differs in case, is another device.
  const std::size_t length = wcsnlen(info.szDevice, CCHDEVICENAME);
  if (std::wstring_view(info.szDevice, length) == wanted.deviceName) {
    ++wanted.matches;
    wanted.monitor = monitor;
  }
  return TRUE;
}

BOOL CALLBACK count_monitors(HMONITOR, HDC, RECT*, LPARAM counter) {
  ++*reinterpret_cast<std::uint32_t*>(counter);
  return TRUE;
}

}  // namespace pelmar
