#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/rect.h"

// The displays as the window manager and the device tree see them. Any thread may call.
namespace pelmar {

struct Monitor {
  HMONITOR handle = nullptr;
  RECT rect{};
};

// Empty when the enumeration fails or meets a monitor without an area.
std::vector<Monitor> enumerate_monitors();

// The monitor of a GDI device, if it measures at least 2 by 2.
std::optional<Monitor> find_monitor(const std::wstring& device);

// Where a display lies on the desktop now. DXGI's own rectangle can lag behind a mode change.
std::optional<RECT> current_display_rect(const std::wstring& device);

// The monitors on a GDI device, each with its interface path as its id.
std::vector<DISPLAY_DEVICEW> monitor_devices(const std::wstring& device);

// Whether one of those is plugged in.
bool has_present_monitor(const std::wstring& device);

}  // namespace pelmar
