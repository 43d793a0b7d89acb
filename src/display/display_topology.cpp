#include "display/display_topology.h"

#include <algorithm>
#include <tuple>

#include "base/check.h"
#include "base/com.h"
#include "base/text.h"
#include "base/unicode.h"
#include "display/monitors.h"

namespace pelmar {
namespace {

constexpr int kQueryAttempts = 4;
constexpr UINT kMaxAdapters = 32;
constexpr UINT kMaxOutputsPerAdapter = 32;
constexpr ULONG kLowestWhiteMilli = 1000;
constexpr ULONG kHighestWhiteMilli = 125000;

template <typename Packet>
std::optional<Packet> device_info(DISPLAYCONFIG_DEVICE_INFO_TYPE type,
                                  const DisplayEndpoint& endpoint, bool* denied = nullptr) {
  Packet packet{};
  packet.header = {type, sizeof packet, endpoint.adapter, endpoint.id};
  const LONG status = DisplayConfigGetDeviceInfo(&packet.header);
  if (denied && status == ERROR_ACCESS_DENIED) *denied = true;
  if (status != ERROR_SUCCESS) return std::nullopt;
  return packet;
}

DisplayEndpoint source_of(const DISPLAYCONFIG_PATH_INFO& path) {
  return {path.sourceInfo.id, path.sourceInfo.adapterId};
}

DisplayEndpoint target_of(const DISPLAYCONFIG_PATH_INFO& path) {
  return {path.targetInfo.id, path.targetInfo.adapterId};
}

LONG query_config(UINT32 flags, DisplayConfig& config) {
  UINT32 paths = 0;
  UINT32 modes = 0;
  if (const LONG sizes = GetDisplayConfigBufferSizes(flags, &paths, &modes); sizes != ERROR_SUCCESS)
    return sizes == ERROR_ACCESS_DENIED ? sizes : ERROR_GEN_FAILURE;
  // Windows refuses null arrays, also when there is nothing to put into them.
  config.paths.resize(std::max(paths, 1U));
  config.modes.resize(std::max(modes, 1U));
  const LONG status =
      QueryDisplayConfig(flags, &paths, config.paths.data(), &modes, config.modes.data(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  config.paths.resize(paths);
  config.modes.resize(modes);
  return status;
}

DisplayConfig query_settled_config(UINT32 flags) {
  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    DisplayConfig config;
    const LONG status = query_config(flags, config);
    if (status == ERROR_SUCCESS) return config;
    if (status == ERROR_ACCESS_DENIED) throw DisplayConfigDenied();
    require(status == ERROR_INSUFFICIENT_BUFFER, "Display topology is unavailable");
  }
  throw std::runtime_error("Display topology changed repeatedly");
}

bool is_physical(const DISPLAYCONFIG_PATH_TARGET_INFO& target) {
  return target.targetAvailable && !is_virtual_display_adapter(target.adapterId) &&
         target.outputTechnology != DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL;
}

bool has_active_monitor(const std::wstring& device) {
  return std::ranges::any_of(monitor_devices(device), [](const DISPLAY_DEVICEW& monitor) {
    return (monitor.StateFlags & DISPLAY_DEVICE_ACTIVE) != 0 && monitor.DeviceID[0] != 0;
  });
}

void append_desktop_outputs(IDXGIAdapter1& adapter, std::vector<DXGI_OUTPUT_DESC>& outputs) {
  for (UINT index = 0; index < kMaxOutputsPerAdapter; ++index) {
    ComPtr<IDXGIOutput> output;
    const HRESULT result = adapter.EnumOutputs(index, &output);
    if (result == DXGI_ERROR_NOT_FOUND) return;
    check_hr(result, "Enumerate display outputs");
    DXGI_OUTPUT_DESC description{};
    check_hr(output->GetDesc(&description), "Display geometry");
    if (!description.AttachedToDesktop) continue;
    for (const DXGI_OUTPUT_DESC& listed : outputs) {
      require(display_id(listed.DeviceName) != display_id(description.DeviceName),
              "Display identity collision");
    }
    outputs.push_back(description);
  }
}

}  // namespace

std::optional<DisplayConfig> read_display_config(UINT32 flags, bool* denied) {
  DisplayConfig config;
  const LONG status = query_config(flags, config);
  if (denied && status == ERROR_ACCESS_DENIED) *denied = true;
  if (status != ERROR_SUCCESS) return std::nullopt;
  return config;
}

std::optional<std::wstring> display_source_name(const DISPLAYCONFIG_PATH_INFO& path, bool* denied) {
  const auto name = device_info<DISPLAYCONFIG_SOURCE_DEVICE_NAME>(
      DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, source_of(path), denied);
  if (!name) return std::nullopt;
  return name->viewGdiDeviceName;
}

std::optional<DISPLAYCONFIG_TARGET_DEVICE_NAME> display_target_name(const DisplayEndpoint& target) {
  return device_info<DISPLAYCONFIG_TARGET_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME,
                                                       target);
}

DisplaySourceTargets display_source_targets(std::wstring_view device, bool* denied) {
  if (denied) *denied = false;
  const auto config = read_display_config(QDC_ONLY_ACTIVE_PATHS, denied);
  if (!config) return {};
  DisplaySourceTargets display;
  for (const DISPLAYCONFIG_PATH_INFO& path : config->paths) {
    const auto name = display_source_name(path, denied);
    if (!name) return {};
    if (*name != device) continue;
    if (!display.targets.empty() && display.source != source_of(path)) return {};
    display.source = source_of(path);
    display.targets.push_back(target_of(path));
    display.available = display.available || path.targetInfo.targetAvailable;
  }
  std::ranges::sort(display.targets, {}, [](const DisplayEndpoint& target) {
    return std::tuple(target.adapter.HighPart, target.adapter.LowPart, target.id);
  });
  return display;
}

std::vector<DisplayPathRecord> query_display_paths(UINT32 flags) {
  const DisplayConfig config = query_settled_config(flags);
  std::vector<DisplayPathRecord> records;
  for (const DISPLAYCONFIG_PATH_INFO& path : config.paths) {
    bool denied = false;
    const auto target = device_info<DISPLAYCONFIG_TARGET_DEVICE_NAME>(
        DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, target_of(path), &denied);
    // A refusal that began after the query would otherwise drop the display.
    if (denied) throw DisplayConfigDenied();
    if (!target && (flags & QDC_ALL_PATHS) == 0) continue;
    records.push_back({path, target.value_or(DISPLAYCONFIG_TARGET_DEVICE_NAME{})});
  }
  return records;
}

std::wstring monitor_device_path(const DisplaySourceTargets& display) {
  if (display.targets.size() != 1 || !display.available) return {};
  const auto target = display_target_name(display.targets.front());
  return target ? target->monitorDevicePath : L"";
}

PhysicalDisplayState physical_display_state(std::wstring* firstDevice,
                                            std::vector<std::wstring>* devices) {
  if (firstDevice) firstDevice->clear();
  if (devices) devices->clear();
  auto state = PhysicalDisplayState::none;
  for (const auto& [path, target] : query_display_paths(QDC_ONLY_ACTIVE_PATHS)) {
    if (!is_physical(path.targetInfo)) continue;
    const bool hasMonitorPath = target.monitorDevicePath[0] != 0;
    if (hasMonitorPath && !devices) return PhysicalDisplayState::attached;
    if (!hasMonitorPath && !target.flags.edidIdsValid) continue;
    state = std::max(state, PhysicalDisplayState::unconfirmed);

    bool denied = false;
    const auto name = display_source_name(path, &denied);
    if (denied) throw DisplayConfigDenied();
    if (!name) continue;
    if (firstDevice && firstDevice->empty()) *firstDevice = *name;
    if (!hasMonitorPath && !has_active_monitor(*name)) continue;
    state = PhysicalDisplayState::attached;
    if (!devices) break;
    devices->push_back(*name);
  }
  return state;
}

std::wstring display_device_for_id(std::wstring_view previousDevice, std::wstring_view monitorPath,
                                   const DisplaySourceTargets& previous) {
  std::vector<std::wstring> devices;
  try {
    physical_display_state(nullptr, &devices);
  } catch (const DisplayConfigDenied&) {
    // Not a display that went: the caller cannot look now.
    throw;
  } catch (const std::runtime_error&) {
    return {};
  }
  const auto matches = [&](const std::wstring& device) {
    bool denied = false;
    const DisplaySourceTargets display = display_source_targets(device, &denied);
    if (denied) throw DisplayConfigDenied();
    if (!display.available || display.targets.size() != 1) return false;
    if (!monitorPath.empty() && monitor_device_path(display) == monitorPath) return true;
    if (!previousDevice.empty()) return device == previousDevice && display == previous;
    return monitorPath.empty() && devices.size() == 1;
  };
  const auto found = std::ranges::find_if(devices, matches);
  return found == devices.end() ? std::wstring() : *found;
}

bool current_display_mode(const std::wstring& device, DEVMODEW& mode) {
  mode = {};
  mode.dmSize = sizeof mode;
  return EnumDisplaySettingsExW(device.c_str(), ENUM_CURRENT_SETTINGS, &mode, 0) != FALSE;
}

std::optional<std::uint32_t> sdr_white_level(std::wstring_view device) {
  const auto config = read_display_config(QDC_ONLY_ACTIVE_PATHS);
  if (!config) return std::nullopt;
  for (const DISPLAYCONFIG_PATH_INFO& path : config->paths) {
    const auto name = display_source_name(path);
    if (!name || !equal_ignoring_case(*name, device)) continue;
    const auto white = device_info<DISPLAYCONFIG_SDR_WHITE_LEVEL>(
        DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL, target_of(path));
    const ULONG level = white ? white->SDRWhiteLevel : 0;
    if (level >= kLowestWhiteMilli && level <= kHighestWhiteMilli) return level;
  }
  return std::nullopt;
}

std::vector<DXGI_OUTPUT_DESC> enumerate_desktop_outputs() {
  ComPtr<IDXGIFactory1> factory;
  check_hr(CreateDXGIFactory1(IID_PPV_ARGS(&factory)), "Display inventory");
  std::vector<DXGI_OUTPUT_DESC> outputs;
  for (UINT index = 0; index < kMaxAdapters; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    const HRESULT result = factory->EnumAdapters1(index, &adapter);
    if (result == DXGI_ERROR_NOT_FOUND) break;
    check_hr(result, "Enumerate display adapters");
    append_desktop_outputs(*adapter.Get(), outputs);
  }
  return outputs;
}

bool is_virtual_display_adapter(const LUID& adapter) {
  const auto name = device_info<DISPLAYCONFIG_ADAPTER_NAME>(
      DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME, {.adapter = adapter});
  return name && contains_text(ascii_lower(wide_to_utf8(name->adapterDevicePath)), "swd#pelmar#");
}

}  // namespace pelmar
