// The software-device API, which Wine lacks, and the outside display driver behind it. The device
// is a file beside the settings, so that every process of the PC sees it, and its state is kept
// as "software-device-state" {owner, handle, since, removingAt}. Settings:
// "software-device-problem" (0) gives it a problem number; "software-device-start-ms" (200): how
// long the device takes to start before the creation callback; "software-device-removal-ms"
// (500): how long PnP keeps enumerating it once its handle is closed. No page gives either length.
// When the device starts, the "driver" reads vdd_settings.xml from the creating program's folder,
// as the real one does. Events "virtual-display-driver" {resolutions} at each start,
// "software-device-closed", "software-device-removed" once it is gone,
// "software-device-queued" for a creation that waits for the removal before it, and
// "software-device-callback-dropped" for a creation that was closed before it completed. While
// the device exists, a display set to "virtualDevice" is on the desktop (screen.h).
//
// As learn.microsoft.com/en-us/windows/win32/api/swdevice/ says:
// - SwDeviceCreate: creation completes later, and pCallback is called then, on a thread of the
//   system. Creating a software device takes an administrator: other callers get
//   E_ACCESSDENIED.
// - SwDeviceClose: "returns before this removal is complete", and "After SwDeviceClose returns,
//   the operating system is guaranteed to not call the SW_DEVICE_CREATE_CALLBACK"; a callback
//   that is running when it is called is waited for. A create made while the removal of the
//   device before it is under way succeeds: "The new create will be queued until the previous
//   removal processing completes", and the device then starts as any other. A create while the
//   device exists and nobody is removing it is refused with ERROR_ALREADY_EXISTS, which no page
//   quoted here gives; the display service never makes one.
// - SW_DEVICE_LIFETIME, SWDeviceLifetimeHandle (the default): "PnP stops enumerating the device
//   after the device's handle is closed", which the end of the creating process also does.
#include <windows.h>

#include <cfgmgr32.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/identity.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr const wchar_t* kDeviceFile = LR"(Z:\run\pc\steering\software-device)";
constexpr const char* kState = "software-device-state";
constexpr DEVINST kNode = 0x5150;
constexpr auto kRemovalPoll = std::chrono::milliseconds(20);

std::optional<std::uint64_t> started_at(DWORD process) {
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool alive = GetProcessTimes(handle, &created, &exited, &kernel, &user) &&
                     GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
  CloseHandle(handle);
  if (!alive) return std::nullopt;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

void start_removal(Json state) {
  state["removingAt"] = GetTickCount64() + setting("software-device-removal-ms", 500).get<int>();
  keep(kState, state);
}

}  // namespace

// Whether PnP still enumerates the device. Its removal is finished by whoever looks first once
// its time has come.
bool software_device_present() {
  if (GetFileAttributesW(kDeviceFile) == INVALID_FILE_ATTRIBUTES) return false;
  const Json state = setting(kState, Json::object());
  if (!state.is_object() || !state.contains("owner")) return true;
  if (state["removingAt"].is_null()) {
    // The handle went with the process that held it.
    if (started_at(state["owner"]) != state["since"].get<std::uint64_t>()) start_removal(state);
    return true;
  }
  if (GetTickCount64() < state["removingAt"].get<std::uint64_t>()) return true;
  if (DeleteFileW(kDeviceFile)) {
    keep(kState, Json::object());
    report("software-device-removed");
  }
  return false;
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

// One SwDeviceCreate's handle. The callback runs under the lock, so that SwDeviceClose waits
// for a running one and prevents a later one.
struct Device {
  std::recursive_mutex lock;
  std::condition_variable_any changed;
  bool closed = false;
};

bool present() { return software_device_present(); }

// Whether the device that PnP enumerates is the one of this handle and its removal has not begun.
bool is_held_by(const Device* device) {
  const Json state = setting(kState, Json::object());
  return state.is_object() && state.value("owner", DWORD{0}) == GetCurrentProcessId() &&
         state.value("handle", std::uintptr_t{0}) == reinterpret_cast<std::uintptr_t>(device) &&
         state.contains("removingAt") && state["removingAt"].is_null() &&
         GetFileAttributesW(kDeviceFile) != INVALID_FILE_ATTRIBUTES;
}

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

bool is_administrator() { return runs_as_local_system() || setting("elevated", false) == true; }

// Whether PnP is removing the device that it enumerates (after present(), which notices a dead
// owner).
bool being_removed() {
  const Json state = setting(kState, Json::object());
  return state.is_object() && state.contains("owner") && !state["removingAt"].is_null();
}

// The device of this handle is the one that PnP enumerates from now on.
void enumerate(const Device* created) {
  CloseHandle(CreateFileW(kDeviceFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  keep(kState, {{"owner", GetCurrentProcessId()},
                {"handle", reinterpret_cast<std::uintptr_t>(created)},
                {"since", started_at(GetCurrentProcessId()).value_or(0)},
                {"removingAt", nullptr}});
}

HRESULT WINAPI sw_device_create(PCWSTR enumerator, PCWSTR parent, const CreateInfo* info, ULONG,
                                const void*, CreateCallback callback, PVOID context,
                                HANDLE* device) {
  if (!enumerator || !parent || !info || info->cbSize != sizeof(CreateInfo) || !callback ||
      !device || !info->instanceId || !info->hardwareIds || info->hardwareIds[0] == L'\0') {
    return refuse(E_INVALIDARG, "SwDeviceCreate without its identity");
  }
  if (!is_administrator()) return E_ACCESSDENIED;
  const bool queued = present() && being_removed();
  if (present() && !queued) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  auto* created = new Device;
  if (queued) {
    report("software-device-queued");
  } else {
    enumerate(created);
  }
  *device = created;
  const int startMs = setting("software-device-start-ms", 200);
  // The driver starts on a system thread and reads its settings then. The handle's memory is
  // never given back: a closed handle may still be waited on here.
  std::thread([callback, context, created, startMs, queued] {
    std::unique_lock lock(created->lock);
    const auto closed = [created] { return created->closed; };
    // Looking at the device finishes its removal once its time has come.
    while (queued && present()) {
      if (created->changed.wait_for(lock, kRemovalPoll, closed)) {
        report("software-device-callback-dropped");
        return;
      }
    }
    if (queued && !created->closed) enumerate(created);
    if (created->changed.wait_for(lock, std::chrono::milliseconds(startMs), closed)) {
      report("software-device-callback-dropped");
      return;
    }
    const Json resolutions = resolutions_beside_program();
    {
      std::ofstream file(kDeviceFile, std::ios::binary | std::ios::trunc);
      for (const Json& size : resolutions)
        file << size[0].get<int>() << ' ' << size[1].get<int>() << '\n';
    }
    report("virtual-display-driver", {{"resolutions", resolutions}});
    callback(created, S_OK, context, LR"(SWD\Pelmar\PelmarScreen)");
  }).detach();
  return S_OK;
}

void WINAPI sw_device_close(HANDLE handle) {
  auto* device = static_cast<Device*>(handle);
  {
    const std::lock_guard lock(device->lock);
    if (device->closed) return static_cast<void>(refuse(0, "SwDeviceClose of a closed handle"));
    device->closed = true;
  }
  device->changed.notify_all();
  // Only the device of this handle goes; one that was ejected is gone already.
  if (is_held_by(device)) start_removal(setting(kState, Json::object()));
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

// An ejection is complete when the call returns.
CONFIGRET WINAPI request_eject(DEVINST node, PNP_VETO_TYPE*, wchar_t*, ULONG, ULONG) {
  if (node != kNode) return CR_INVALID_DEVNODE;
  DeleteFileW(kDeviceFile);
  keep(kState, Json::object());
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
