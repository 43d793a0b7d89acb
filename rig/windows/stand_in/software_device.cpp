// The software-device API, which Wine lacks, and the outside display driver behind it. The device
// is a file beside the settings, so that every process of the PC sees it; setting
// "software-device-problem" gives it a problem number. When the device starts, the "driver" reads
// vdd_settings.xml from the creating program's folder, as the real one does. Events
// "virtual-display-driver" {resolutions} at each start and "software-device-closed". While the
// device exists, a display set to "virtualDevice" is on the desktop (screen.h).
#include <windows.h>

#include <cfgmgr32.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr const wchar_t* kDeviceFile = LR"(Z:\run\pc\steering\software-device)";
constexpr DEVINST kNode = 0x5150;

}  // namespace

bool software_device_present() {
  return GetFileAttributesW(kDeviceFile) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::pair<int, int>> software_device_resolutions() {
  std::ifstream file(kDeviceFile, std::ios::binary);
  std::vector<std::pair<int, int>> found;
  int width = 0;
  int height = 0;
  while (file >> width >> height) found.emplace_back(width, height);
  return found;
}

namespace {

struct CreateInfo {
  ULONG cbSize;
  PCWSTR instanceId;
  PCWSTR hardwareIds;
  PCWSTR compatibleIds;
  const GUID* containerId;
  ULONG capabilities;
  PCWSTR description;
  PCWSTR location;
  const SECURITY_DESCRIPTOR* security;
};
using CreateCallback = VOID(WINAPI*)(HANDLE, HRESULT, PVOID, PCWSTR);

bool present() { return software_device_present(); }

Json resolutions_beside_program() {
  wchar_t path[MAX_PATH]{};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  folder.resize(folder.find_last_of(L'\\'));
  std::ifstream file((folder + L"\\vdd_settings.xml").c_str(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  Json found = Json::array();
  const std::regex entry("<width>(\\d+)</width><height>(\\d+)</height>");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), entry);
       it != std::sregex_iterator(); ++it) {
    found.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
  }
  return found;
}

HRESULT WINAPI sw_device_create(PCWSTR enumerator, PCWSTR parent, const CreateInfo* info, ULONG,
                                const void*, CreateCallback callback, PVOID context,
                                HANDLE* device) {
  if (!enumerator || !parent || !info || info->cbSize != sizeof(CreateInfo) || !callback ||
      !device || !info->instanceId || !info->hardwareIds || info->hardwareIds[0] == L'\0') {
    return refuse(E_INVALIDARG, "SwDeviceCreate without its identity");
  }
  if (present()) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  CloseHandle(CreateFileW(kDeviceFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  *device = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(kNode));
  // The driver starts on a system thread and reads its settings then.
  std::thread([callback, context, handle = *device] {
    const Json resolutions = resolutions_beside_program();
    {
      std::ofstream file(kDeviceFile, std::ios::binary | std::ios::trunc);
      for (const Json& size : resolutions)
        file << size[0].get<int>() << ' ' << size[1].get<int>() << '\n';
    }
    report("virtual-display-driver", {{"resolutions", resolutions}});
    callback(handle, S_OK, context, LR"(SWD\Pelmar\PelmarScreen)");
  }).detach();
  return S_OK;
}

void WINAPI sw_device_close(HANDLE) {
  DeleteFileW(kDeviceFile);
  report("software-device-closed");
}

bool is_ours(const wchar_t* id) { return id && _wcsicmp(id, LR"(SWD\Pelmar\PelmarScreen)") == 0; }

CONFIGRET WINAPI locate_node(DEVINST* node, wchar_t* id, ULONG flags) {
  if (!is_ours(id)) return WINE_FUNCTION("cfgmgr32.dll", CM_Locate_DevNodeW)(node, id, flags);
  if (!present()) return CR_NO_SUCH_DEVNODE;
  *node = kNode;
  return CR_SUCCESS;
}

CONFIGRET WINAPI node_status(ULONG* status, ULONG* problem, DEVINST node, ULONG flags) {
  if (node != kNode)
    return WINE_FUNCTION("cfgmgr32.dll", CM_Get_DevNode_Status)(status, problem, node, flags);
  if (!present()) return CR_NO_SUCH_DEVNODE;
  const int number = setting("software-device-problem", 0);
  *status = DN_DRIVER_LOADED | DN_STARTED | (number ? DN_HAS_PROBLEM : 0);
  *problem = static_cast<ULONG>(number);
  return CR_SUCCESS;
}

CONFIGRET WINAPI request_eject(DEVINST node, PNP_VETO_TYPE*, wchar_t*, ULONG, ULONG) {
  if (node != kNode) return CR_INVALID_DEVNODE;
  DeleteFileW(kDeviceFile);
  return CR_SUCCESS;
}

void install() {
  replace_import("SwDeviceCreate", sw_device_create);
  replace_import("SwDeviceClose", sw_device_close);
  replace_import("CM_Locate_DevNodeW", locate_node);
  replace_import("CM_Get_DevNode_Status", node_status);
  replace_import("CM_Request_Device_EjectW", request_eject);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
