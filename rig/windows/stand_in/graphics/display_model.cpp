// The display's mode and scale as one model for all of a PC's processes. Wine's own list of modes
// stays, but a mode lasts until somebody changes it again, as on Windows: Wine would otherwise put
// a temporary mode back when its maker ends, which would hide whether the product's own recovery
// works. Setting "dpi-steps": {"minimum", "maximum", "current"} gives the display a scale (the
// relative steps of DisplayConfigGetDeviceInfo type -3); the scale that the PC's processes set is
// kept in the file "display-dpi" beside the settings. Events "display-mode" {width, height, flags}
// and "display-dpi" {step} for every change. A change of mode is not input. The virtual display
// lists the resolutions that its driver read when the device started, and the size at which the
// PC's screen starts; it refuses any other mode. The mode is Windows' as soon as the change
// returns. What the display does while it takes the mode up is the setting "mode-change"
// (screen.h), which no page documents and which is off unless set: duplication refuses or keeps
// the old mode for a while, and with {"configuration": "old-mode"} the current mode also reads as
// the old one. A change through
// SetDisplayConfig keeps the monitor's signal, which the driver scales; the rig lets nothing settle
// after it, which no page rules in or out either.
// Setting "monitor-modes": [[width, height], ...]
// does the same for a monitor that offers only those sizes (and the screen's own): drivers differ
// in whether they list the sizes that they could scale to the monitor, and Wine lists them all.
//
// Faults "display-mode-applies-nothing" and "display-mode-applies-other-size": a change of mode
// that ChangeDisplaySettingsExW answers with DISP_CHANGE_SUCCESSFUL, and that leaves the display as
// it was or at another of its sizes than the one asked for. Microsoft documents only the answers
// (DISP_CHANGE_SUCCESSFUL: "The settings change was successful.", learn.microsoft.com/en-us/
// windows/win32/api/winuser/nf-winuser-changedisplaysettingsexw), not that a driver cannot err so;
// these faults model a driver that does, and a program sees it only by reading the mode again.
// Event "display-mode-misapplied" {width, height, applied: [width, height] or null}.
//
// The scale packets (type -3 get, -4 set) are undocumented. As the documented types do, they are
// refused (ERROR_INVALID_PARAMETER) for a source that no active path has, and, as all of
// DisplayConfigSetDeviceInfo here, with ERROR_ACCESS_DENIED while the caller cannot reach the
// console's desktop or its session does not have the console. The pages of
// GetDisplayConfigBufferSizes and DisplayConfigGetDeviceInfo give that answer when "The caller does
// not have access to the console session ... does not have access to the current desktop or is
// running on a remote session"; that DisplayConfigSetDeviceInfo answers so too, no page quoted here
// says. No document says when a new step shows; here the
// call returns first, and the step shows after setting "dpi-delay-ms" (150).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr auto kSetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-4);
constexpr DWORD kKnownFlags = CDS_UPDATEREGISTRY | CDS_TEST | CDS_FULLSCREEN | CDS_GLOBAL |
                              CDS_SET_PRIMARY | CDS_RESET | CDS_NORESET;

struct DpiScaleSet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t step;
};

// Wine's X11 driver reports the pointer's move after a change of mode as input, which Windows does
// not: in the process that made the change, the last input stays what it was before it.
std::mutex quiet_lock;
struct QuietChange {
  DWORD lastInput = 0;
  DWORD began = 0;
  DWORD ended = 0;
} quiet_change;
constexpr DWORD kChangeEchoMs = 250;
constexpr unsigned long long kDpiDelayMs = 150;

BOOL WINAPI last_input_info(LASTINPUTINFO* info) {
  if (!GetLastInputInfo(info)) return FALSE;
  const std::lock_guard lock(quiet_lock);
  const QuietChange& change = quiet_change;
  if (change.ended != 0 &&
      info->dwTime - change.began <= change.ended + kChangeEchoMs - change.began)
    info->dwTime = change.lastInput;
  return TRUE;
}

bool shows_virtual_display() {
  const Display display = Display::current();
  return display.isVirtual && display.attached;
}

bool virtual_display_lists(const DEVMODEW& mode,
                           const std::vector<std::pair<int, int>>& resolutions) {
  const SIZE screen = screen_size();
  const auto width = static_cast<int>(mode.dmPelsWidth);
  const auto height = static_cast<int>(mode.dmPelsHeight);
  if (width == screen.cx && height == screen.cy) return true;
  return std::ranges::find(resolutions, std::pair{width, height}) != resolutions.end();
}

// The sizes that the display offers, when it does not offer all of Wine's.
std::optional<std::vector<std::pair<int, int>>> offered_sizes() {
  if (shows_virtual_display()) return software_device_resolutions();
  const Json offered = setting("monitor-modes");
  if (!offered.is_array()) return std::nullopt;
  std::vector<std::pair<int, int>> sizes;
  for (const Json& size : offered) sizes.emplace_back(size.at(0), size.at(1));
  return sizes;
}

// Mode numbers are asked for from 0 upwards; the list is taken afresh at 0.
std::mutex listed_lock;
std::vector<DEVMODEW> listed_modes;

BOOL WINAPI enum_display_settings(const wchar_t* device, DWORD number, DEVMODEW* mode,
                                  DWORD flags) {
  if (number == ENUM_REGISTRY_SETTINGS) return EnumDisplaySettingsExW(device, number, mode, flags);
  if (number == ENUM_CURRENT_SETTINGS) {
    if (!EnumDisplaySettingsExW(device, number, mode, flags)) return FALSE;
    if (const auto size = lagging_configuration()) {
      mode->dmPelsWidth = static_cast<DWORD>(size->shown.cx);
      mode->dmPelsHeight = static_cast<DWORD>(size->shown.cy);
    }
    return TRUE;
  }
  const auto offered = offered_sizes();
  if (!offered) return EnumDisplaySettingsExW(device, number, mode, flags);
  const std::lock_guard lock(listed_lock);
  if (number == 0) {
    listed_modes.clear();
    DEVMODEW found{.dmSize = sizeof(DEVMODEW)};
    for (DWORD wine = 0; EnumDisplaySettingsExW(device, wine, &found, flags); ++wine) {
      if (virtual_display_lists(found, *offered)) listed_modes.push_back(found);
    }
  }
  if (number >= listed_modes.size()) return FALSE;
  const WORD size = mode->dmSize;
  std::memcpy(mode, &listed_modes[number], std::min<std::size_t>(size, sizeof(DEVMODEW)));
  mode->dmSize = size;
  mode->dmDriverExtra = 0;
  return TRUE;
}

SIZE current_size(const wchar_t* device) {
  DEVMODEW mode{.dmSize = sizeof(DEVMODEW)};
  if (!EnumDisplaySettingsExW(device, ENUM_CURRENT_SETTINGS, &mode, 0)) return {};
  return {static_cast<LONG>(mode.dmPelsWidth), static_cast<LONG>(mode.dmPelsHeight)};
}

LONG WINAPI change_display_settings(const wchar_t* device, DEVMODEW* mode, HWND window, DWORD flags,
                                    void* parameter) {
  DEVMODEW instead{};
  if (window || parameter) {
    return refuse(DISP_CHANGE_BADPARAM, "ChangeDisplaySettingsExW with a window or a parameter");
  }
  if ((flags & ~kKnownFlags) != 0) return refuse(DISP_CHANGE_BADFLAGS, "Unknown display flags");
  if (const auto offered = offered_sizes();
      mode && offered && !virtual_display_lists(*mode, *offered)) {
    return DISP_CHANGE_BADMODE;
  }
  if ((flags & CDS_TEST) != 0)
    return ChangeDisplaySettingsExW(device, mode, nullptr, flags, nullptr);
  if (mode && (mode->dmFields & (DM_PELSWIDTH | DM_PELSHEIGHT)) != 0) {
    if (take_fault("display-mode-applies-nothing")) {
      report("display-mode-misapplied",
             {{"width", mode->dmPelsWidth}, {"height", mode->dmPelsHeight}, {"applied", nullptr}});
      return DISP_CHANGE_SUCCESSFUL;
    }
    if (take_fault("display-mode-applies-other-size")) {
      const SIZE asked{static_cast<LONG>(mode->dmPelsWidth), static_cast<LONG>(mode->dmPelsHeight)};
      if (const auto other = other_listed_size(device, asked)) {
        report("display-mode-misapplied",
               {{"width", asked.cx}, {"height", asked.cy}, {"applied", {other->cx, other->cy}}});
        instead = *mode;
        instead.dmPelsWidth = static_cast<DWORD>(other->cx);
        instead.dmPelsHeight = static_cast<DWORD>(other->cy);
        mode = &instead;
      }
    }
  }
  LASTINPUTINFO before{.cbSize = sizeof before};
  last_input_info(&before);
  const DWORD began = GetTickCount();
  // The panel still shows the mode before a change that has not settled, and the configuration
  // what it reported last. Setting the mode that is set already changes nothing.
  const SIZE was = current_size(device);
  const auto settling = mode_settling();
  const SIZE previous = settling ? settling->previous : was;
  const auto lag = lagging_configuration();
  const SIZE reported = lag ? lag->shown : was;
  const LONG result =
      ChangeDisplaySettingsExW(device, mode, nullptr, flags & ~CDS_FULLSCREEN, nullptr);
  if (const SIZE now = current_size(device);
      result == DISP_CHANGE_SUCCESSFUL && (now.cx != was.cx || now.cy != was.cy)) {
    begin_mode_settling(previous, reported);
  }
  {
    const std::lock_guard lock(quiet_lock);
    quiet_change = {before.dwTime, began, GetTickCount()};
  }
  if (result == DISP_CHANGE_SUCCESSFUL && mode) {
    report("display-mode",
           {{"width", mode->dmPelsWidth}, {"height", mode->dmPelsHeight}, {"flags", flags}});
  }
  return result;
}

// Wine's monitors are all its one display.
BOOL WINAPI get_monitor_info(HMONITOR monitor, MONITORINFO* info) {
  if (!GetMonitorInfoW(monitor, info)) return FALSE;
  if (const auto size = lagging_configuration()) {
    info->rcMonitor = as_configured(info->rcMonitor, *size);
    info->rcWork = as_configured(info->rcWork, *size);
  }
  return TRUE;
}

BOOL WINAPI enum_display_monitors(HDC context, const RECT* clip, MONITORENUMPROC callback,
                                  LPARAM data) {
  const auto size = lagging_configuration();
  // Only the whole desktop's list is modelled as lagging.
  if (!size || context || clip) return EnumDisplayMonitors(context, clip, callback, data);
  std::vector<std::pair<HMONITOR, RECT>> found;
  const MONITORENUMPROC collect = [](HMONITOR monitor, HDC, RECT* rect, LPARAM list) -> BOOL {
    reinterpret_cast<std::vector<std::pair<HMONITOR, RECT>>*>(list)->emplace_back(
        monitor, rect ? *rect : RECT{});
    return TRUE;
  };
  if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found)))
    return FALSE;
  for (auto& [monitor, rect] : found) {
    RECT shown = as_configured(rect, *size);
    if (!callback(monitor, nullptr, &shown, data)) return FALSE;
  }
  return TRUE;
}

LONG WINAPI set_device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
  if (console_displays_out_of_reach()) return ERROR_ACCESS_DENIED;
  if (header->type != kSetDpiScale) return DisplayConfigSetDeviceInfo(header);
  const Json steps = setting("dpi-steps");
  if (!steps.is_object()) return ERROR_NOT_SUPPORTED;
  if (header->size != sizeof(DpiScaleSet)) {
    return refuse(ERROR_INVALID_PARAMETER, "A scale packet of the wrong size");
  }
  if (!is_active_source(header->adapterId, header->id)) return ERROR_INVALID_PARAMETER;
  const std::int32_t step = reinterpret_cast<DpiScaleSet*>(header)->step;
  if (step < steps.value("minimum", 0) || step > steps.value("maximum", 0)) {
    return refuse(ERROR_INVALID_PARAMETER, "A scale step outside the display's range");
  }
  write_dpi_step(step);
  report("display-dpi", {{"step", step}});
  return ERROR_SUCCESS;
}

void install() {
  replace_import("ChangeDisplaySettingsExW", change_display_settings);
  replace_import("EnumDisplaySettingsExW", enum_display_settings);
  replace_import("DisplayConfigSetDeviceInfo", set_device_info);
  replace_import("GetLastInputInfo", last_input_info);
  replace_import("GetMonitorInfoW", get_monitor_info);
  replace_import("EnumDisplayMonitors", enum_display_monitors);
}

const Facility facility(install);

}  // namespace

std::optional<SIZE> other_listed_size(const wchar_t* device, SIZE asked) {
  const auto offered = offered_sizes();
  const SIZE now = current_size(device);
  const auto area = [](SIZE size) { return static_cast<long long>(size.cx) * size.cy; };
  std::optional<SIZE> below;
  std::optional<SIZE> above;
  DEVMODEW found{.dmSize = sizeof(DEVMODEW)};
  for (DWORD number = 0; EnumDisplaySettingsExW(device, number, &found, 0); ++number) {
    const SIZE size{static_cast<LONG>(found.dmPelsWidth), static_cast<LONG>(found.dmPelsHeight)};
    if (found.dmBitsPerPel != 32 || (offered && !virtual_display_lists(found, *offered)) ||
        (size.cx == asked.cx && size.cy == asked.cy) || (size.cx == now.cx && size.cy == now.cy)) {
      continue;
    }
    if (area(size) < area(asked)) {
      if (!below || area(size) > area(*below)) below = size;
    } else if (!above || area(size) < area(*above)) {
      above = size;
    }
  }
  return below ? below : above;
}

// The file holds the step, the one before it and the tick count from which the step shows.
std::optional<std::int32_t> read_dpi_step() {
  const Json steps = setting("dpi-steps");
  if (!steps.is_object()) return std::nullopt;
  const pelmar::Handle file(CreateFileW(LR"(Z:\run\pc\steering\display-dpi)", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  char text[64]{};
  DWORD read = 0;
  if (!file || !ReadFile(file.get(), text, sizeof(text) - 1, &read, nullptr) || read == 0)
    return steps.value("current", 0);
  long long step = 0;
  long long before = 0;
  unsigned long long shows = 0;
  const int fields = std::sscanf(text, "%lld %lld %llu", &step, &before, &shows);
  if (fields == 3 && GetTickCount64() < shows) return static_cast<std::int32_t>(before);
  return static_cast<std::int32_t>(step);
}

void write_dpi_step(std::int32_t step) {
  const std::int32_t before = read_dpi_step().value_or(step);
  const auto delay = setting("dpi-delay-ms", kDpiDelayMs).get<unsigned long long>();
  const std::string text = std::to_string(step) + ' ' + std::to_string(before) + ' ' +
                           std::to_string(GetTickCount64() + delay);
  const std::wstring draft =
      LR"(Z:\run\pc\steering\display-dpi.)" + std::to_wstring(GetCurrentProcessId());
  {
    const pelmar::Handle file(
        CreateFileW(draft.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  MoveFileExW(draft.c_str(), LR"(Z:\run\pc\steering\display-dpi)", MOVEFILE_REPLACE_EXISTING);
}

}  // namespace stand_in
