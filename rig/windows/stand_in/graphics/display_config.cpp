// The display configuration and the monitor on it: Wine's one display, as the setting "display"
// describes it (screen.h). Fault "topology-changed": QueryDisplayConfig finds its buffers too
// small.
#include <windows.h>

#include <cfgmgr32.h>

#include <algorithm>
#include <string>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr UINT32 kFirstTarget = 100;
constexpr UINT32 kMirrorTarget = 50;
constexpr GUID kMonitorInterfaceClass{
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

// Windows' own type for the relative scale steps of a source (see display_model.cpp).
constexpr auto kGetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-3);
struct DpiScaleGet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t minimum;
  std::int32_t current;
  std::int32_t maximum;
};

std::wstring monitor_path(UINT32 target) {
  return LR"(\\?\DISPLAY#RIG0001#UID)" + std::to_wstring(target);
}

LONG WINAPI get_buffer_sizes(UINT32 flags, UINT32* paths, UINT32* modes) {
  const LONG status = GetDisplayConfigBufferSizes(flags, paths, modes);
  if (status == ERROR_SUCCESS && Display::current().mirrored) ++*paths;
  return status;
}

LONG WINAPI query_display_config(UINT32 flags, UINT32* pathCount, DISPLAYCONFIG_PATH_INFO* paths,
                                 UINT32* modeCount, DISPLAYCONFIG_MODE_INFO* modes,
                                 DISPLAYCONFIG_TOPOLOGY_ID* topology) {
  if (take_fault("topology-changed")) return ERROR_INSUFFICIENT_BUFFER;
  const UINT32 capacity = *pathCount;
  const LONG status = QueryDisplayConfig(flags, pathCount, paths, modeCount, modes, topology);
  if (status != ERROR_SUCCESS || *pathCount == 0) return status;

  const Display display = Display::current();
  DISPLAYCONFIG_PATH_TARGET_INFO& target = paths[0].targetInfo;
  target.id = kFirstTarget + display.connector;
  target.outputTechnology = display.isVirtual ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED
                                              : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  target.rotation = static_cast<DISPLAYCONFIG_ROTATION>(1 + display.rotation / 90);
  if (!display.attached) {
    *pathCount = *modeCount = 0;
  } else if (display.mirrored) {
    if (*pathCount == capacity) return ERROR_INSUFFICIENT_BUFFER;
    paths[*pathCount] = paths[0];
    paths[(*pathCount)++].targetInfo.id = kMirrorTarget;
  }
  return ERROR_SUCCESS;
}

template <typename Packet, typename Fill>
LONG answer(DISPLAYCONFIG_DEVICE_INFO_HEADER* header, Fill fill) {
  if (header->size != sizeof(Packet)) {
    return refuse(ERROR_INVALID_PARAMETER, "A display information packet of the wrong size");
  }
  Packet& packet = *reinterpret_cast<Packet*>(header);
  packet = {*header};
  fill(packet);
  return ERROR_SUCCESS;
}

LONG WINAPI get_device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
  const Display display = Display::current();
  const bool isTarget = header->id == kFirstTarget + display.connector ||
                        (display.mirrored && header->id == kMirrorTarget);
  if (header->type == kGetDpiScale) {
    const Json steps = setting("dpi-steps");
    const auto step = read_dpi_step();
    if (!step) return DisplayConfigGetDeviceInfo(header);
    return answer<DpiScaleGet>(header, [&](auto& scale) {
      scale.minimum = steps.value("minimum", 0);
      scale.current = *step;
      scale.maximum = steps.value("maximum", 0);
    });
  }
  switch (header->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME:
      if (!isTarget) return ERROR_INVALID_PARAMETER;
      return answer<DISPLAYCONFIG_TARGET_DEVICE_NAME>(header, [&](auto& name) {
        name.outputTechnology = display.isVirtual ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED
                                                  : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
        if (!display.plugged) return;
        name.flags.edidIdsValid = 1;
        wcscpy(name.monitorFriendlyDeviceName, L"Rig monitor");
        wcscpy(name.monitorDevicePath, monitor_path(header->id).c_str());
      });
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL:
      if (!isTarget) return ERROR_INVALID_PARAMETER;
      return answer<DISPLAYCONFIG_SDR_WHITE_LEVEL>(
          header, [&](auto& white) { white.SDRWhiteLevel = display.whiteMilli; });
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME:
      return answer<DISPLAYCONFIG_ADAPTER_NAME>(header, [&](auto& name) {
        wcscpy(name.adapterDevicePath,
               display.isVirtual ? LR"(\\?\SWD#Pelmar#Display)" : LR"(\\?\PCI#VEN_10DE#0)");
      });
    default:
      return DisplayConfigGetDeviceInfo(header);
  }
}

BOOL WINAPI enum_display_devices(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* result,
                                 DWORD flags) {
  if (!EnumDisplayDevicesW(device, index, result, flags)) return FALSE;
  if (!device) return TRUE;
  const Display display = Display::current();
  if ((flags & EDD_GET_DEVICE_INTERFACE_NAME) != 0) {
    wcscpy(result->DeviceID, monitor_path(kFirstTarget + display.connector).c_str());
  }
  return display.plugged;
}

// Windows spells these paths in another letter case than the display functions do.
std::wstring present_monitors() {
  const Display display = Display::current();
  std::wstring list =
      display.plugged ? monitor_path(kFirstTarget + display.connector) + L'\0' : L"";
  std::ranges::transform(list, list.begin(), towlower);
  return list + L'\0';
}

CONFIGRET WINAPI get_interface_list_size(ULONG* length, GUID* type, wchar_t* device, ULONG flags) {
  if (*type != kMonitorInterfaceClass) {
    return WINE_FUNCTION("cfgmgr32.dll", CM_Get_Device_Interface_List_SizeW)(length, type, device,
                                                                             flags);
  }
  *length = static_cast<ULONG>(present_monitors().size());
  return CR_SUCCESS;
}

CONFIGRET WINAPI get_interface_list(GUID* type, wchar_t* device, wchar_t* buffer, ULONG length,
                                    ULONG flags) {
  if (*type != kMonitorInterfaceClass) {
    return WINE_FUNCTION("cfgmgr32.dll", CM_Get_Device_Interface_ListW)(type, device, buffer,
                                                                        length, flags);
  }
  const std::wstring list = present_monitors();
  if (length < list.size()) return CR_BUFFER_SMALL;
  std::ranges::copy(list, buffer);
  return CR_SUCCESS;
}

void install() {
  replace_import("GetDisplayConfigBufferSizes", get_buffer_sizes);
  replace_import("QueryDisplayConfig", query_display_config);
  replace_import("DisplayConfigGetDeviceInfo", get_device_info);
  replace_import("EnumDisplayDevicesW", enum_display_devices);
  replace_import("CM_Get_Device_Interface_List_SizeW", get_interface_list_size);
  replace_import("CM_Get_Device_Interface_ListW", get_interface_list);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
