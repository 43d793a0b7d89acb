#pragma once

#include <windows.h>

#include <dxgi.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The read-only view of the displays. A "device" is a GDI name such as \\.\DISPLAY1. Any thread may
// call; every call asks Windows afresh, and the configuration can change between any two.
namespace pelmar {

constexpr bool same_adapter(const LUID& left, const LUID& right) {
  return left.LowPart == right.LowPart && left.HighPart == right.HighPart;
}

// One end of a display path: a source or a target of an adapter.
struct DisplayEndpoint {
  bool operator==(const DisplayEndpoint& other) const {
    return id == other.id && same_adapter(adapter, other.adapter);
  }

  std::uint32_t id = 0;
  LUID adapter{};
};

// The source and targets that drive one display. Several targets mirror each other.
struct DisplaySourceTargets {
  // A monitor that is switched off is still the same display, so `available` is left out.
  bool operator==(const DisplaySourceTargets& other) const {
    return source == other.source && targets == other.targets;
  }

  DisplayEndpoint source;
  // Sorted by adapter, then by id.
  std::vector<DisplayEndpoint> targets;
  bool available = false;
};

struct DisplayPathRecord {
  DISPLAYCONFIG_PATH_INFO path;
  DISPLAYCONFIG_TARGET_DEVICE_NAME target;
};

struct DisplayConfig {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

enum class PhysicalDisplayState {
  none = 0,
  // Some output is in use, but no monitor on it could be confirmed.
  unconfirmed = 1,
  attached = 2,
};

// Windows keeps the display configuration from a process that cannot reach the console's desktop
// (ERROR_ACCESS_DENIED): while the session is locked or shows a secure desktop. That says nothing
// about the displays.
class DisplayConfigDenied : public std::runtime_error {
 public:
  DisplayConfigDenied() : std::runtime_error("Display topology is unavailable") {}
};

// One attempt. Empty on failure; `denied` tells whether Windows refused the caller.
std::optional<DisplayConfig> read_display_config(UINT32 flags, bool* denied = nullptr);
std::optional<std::wstring> display_source_name(const DISPLAYCONFIG_PATH_INFO& path,
                                                bool* denied = nullptr);
std::optional<DISPLAYCONFIG_TARGET_DEVICE_NAME> display_target_name(const DisplayEndpoint& target);

// Without targets on any failure, and when two sources claim the name. `denied` is set when the
// failure was that Windows refused the caller.
DisplaySourceTargets display_source_targets(std::wstring_view device, bool* denied = nullptr);

// `flags` is QDC_ONLY_ACTIVE_PATHS or QDC_ALL_PATHS. Throws, DisplayConfigDenied when the caller
// was refused.
std::vector<DisplayPathRecord> query_display_paths(UINT32 flags);

// Empty unless the display has exactly one target, and that is available.
std::wstring monitor_device_path(const DisplaySourceTargets& display);

// Leaves virtual displays out. `firstDevice` is meant for the `unconfirmed` answer; `devices` gets
// the displays with a monitor. Throws as query_display_paths does, also for a refusal that begins
// while it reads.
PhysicalDisplayState physical_display_state(std::wstring* firstDevice = nullptr,
                                            std::vector<std::wstring>* devices = nullptr);

// The current name of a physical display that was seen earlier: by its monitor's path, else by its
// name and identity; with neither, the only one there is. Empty when there is no match; throws
// DisplayConfigDenied when the caller may not look.
std::wstring display_device_for_id(std::wstring_view previousDevice = {},
                                   std::wstring_view monitorPath = {},
                                   const DisplaySourceTargets& previous = {});

bool current_display_mode(const std::wstring& device, DEVMODEW& mode);

// The SDR white level in thousandths of 80 nits, when Windows reports a plausible one.
std::optional<std::uint32_t> sdr_white_level(std::wstring_view device);

// The outputs that are attached to the desktop. Their display ids are distinct. Throws.
std::vector<DXGI_OUTPUT_DESC> enumerate_desktop_outputs();

// What viewers know a display by: FNV-1a over the name's UTF-16 units. Never 0.
constexpr std::uint32_t display_id(std::wstring_view device) {
  std::uint32_t hash = 0x811C9DC5;
  for (const wchar_t unit : device) hash = (hash ^ static_cast<std::uint16_t>(unit)) * 16777619U;
  return hash == 0 ? 1 : hash;
}

// Whether the adapter is Pelmar's own virtual display.
bool is_virtual_display_adapter(const LUID& adapter);

}  // namespace pelmar
