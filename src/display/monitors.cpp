#include "display/monitors.h"

#include <cfgmgr32.h>

#include <algorithm>

#include "base/error.h"
#include "base/unicode.h"
#include "display/display_topology.h"

namespace pelmar {
namespace {

constexpr int kSmallestSidePixels = 2;
constexpr GUID kMonitorInterfaceClass{
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

bool is_usable(const RECT& rect) {
  return width_of(rect) >= kSmallestSidePixels && height_of(rect) >= kSmallestSidePixels;
}

// Also gives the monitors that came before a failure.
bool collect_monitors(std::vector<Monitor>& monitors) {
  const MONITORENUMPROC collect = [](HMONITOR handle, HDC, RECT* rect, LPARAM list) -> BOOL {
    return ignore_failure([&] {
      reinterpret_cast<std::vector<Monitor>*>(list)->push_back({handle, rect ? *rect : RECT{}});
    });
  };
  return EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&monitors));
}

std::vector<std::wstring> present_monitor_interfaces() {
  GUID interfaceClass = kMonitorInterfaceClass;
  ULONG length = 0;
  if (CM_Get_Device_Interface_List_SizeW(&length, &interfaceClass, nullptr,
                                         CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
    return {};
  }
  std::wstring block(length + 1, L'\0');
  if (CM_Get_Device_Interface_ListW(&interfaceClass, nullptr, block.data(), length,
                                    CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> paths;
  for (const wchar_t* path = block.c_str(); *path != 0; path += paths.back().size() + 1) {
    paths.emplace_back(path);
  }
  return paths;
}

}  // namespace

std::vector<Monitor> enumerate_monitors() {
  std::vector<Monitor> monitors;
  const auto isEmpty = [](const Monitor& monitor) { return IsRectEmpty(&monitor.rect) != FALSE; };
  if (!collect_monitors(monitors) || std::ranges::any_of(monitors, isEmpty)) return {};
  return monitors;
}

std::optional<Monitor> find_monitor(const std::wstring& device) {
  std::vector<Monitor> monitors;
  collect_monitors(monitors);
  for (const Monitor& monitor : monitors) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor.handle, &info) && equal_ignoring_case(info.szDevice, device) &&
        is_usable(info.rcMonitor)) {
      return Monitor{monitor.handle, info.rcMonitor};
    }
  }
  return std::nullopt;
}

std::optional<RECT> current_display_rect(const std::wstring& device) {
  DEVMODEW mode;
  if (current_display_mode(device, mode) && (mode.dmFields & DM_POSITION) != 0) {
    const auto [x, y] = mode.dmPosition;
    const RECT rect{x, y, x + static_cast<LONG>(mode.dmPelsWidth),
                    y + static_cast<LONG>(mode.dmPelsHeight)};
    if (is_usable(rect)) return rect;
  }
  const auto monitor = find_monitor(device);
  return monitor ? std::optional(monitor->rect) : std::nullopt;
}

std::vector<DISPLAY_DEVICEW> monitor_devices(const std::wstring& device) {
  std::vector<DISPLAY_DEVICEW> monitors;
  for (DWORD index = 0;; ++index) {
    DISPLAY_DEVICEW monitor{.cb = sizeof monitor};
    if (!EnumDisplayDevicesW(device.c_str(), index, &monitor, EDD_GET_DEVICE_INTERFACE_NAME)) break;
    monitors.push_back(monitor);
  }
  return monitors;
}

bool has_present_monitor(const std::wstring& device) {
  const std::vector<std::wstring> present = present_monitor_interfaces();
  return std::ranges::any_of(monitor_devices(device), [&](const DISPLAY_DEVICEW& monitor) {
    return std::ranges::any_of(present, [&](const std::wstring& path) {
      return equal_ignoring_case(path, monitor.DeviceID);
    });
  });
}

}  // namespace pelmar
