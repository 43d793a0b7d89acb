#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Enumeration callbacks over the monitors of the desktop. Any thread may use them.
namespace pelmar {

// What `find_monitor_by_device_name` looks for, and what it found.
struct MonitorSearch {
  std::wstring deviceName;
  std::uint32_t matches = 0;
  HMONITOR monitor = nullptr;
};

// For EnumDisplayMonitors with a `MonitorSearch*` as data: counts the monitors whose GDI device
// name is exactly the searched one and keeps the last of them.
BOOL CALLBACK find_monitor_by_device_name(HMONITOR monitor, HDC, RECT*, LPARAM search);

// For EnumDisplayMonitors with a `std::uint32_t*` as data: adds one for each monitor.
BOOL CALLBACK count_monitors(HMONITOR, HDC, RECT*, LPARAM counter);

}  // namespace pelmar
