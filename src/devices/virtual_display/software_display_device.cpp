#include "devices/virtual_display/software_display_device.h"

#include <cfgmgr32.h>

#include <string>
#include <vector>

#include "base/deployment.h"
#include "base/handles.h"

// The software-device API and one configuration-manager call, which the build's headers lack.
extern "C" {
struct PelmarSwDeviceCreateInfo {
  ULONG cbSize;
  PCWSTR pszInstanceId;
  PCWSTR pszzHardwareIds;
  PCWSTR pszzCompatibleIds;
  const GUID* pContainerId;
  ULONG CapabilityFlags;
  PCWSTR pszDeviceDescription;
  PCWSTR pszDeviceLocation;
  const SECURITY_DESCRIPTOR* pSecurityDescriptor;
};
using PelmarSwDeviceCreateCallback = VOID(WINAPI*)(pelmar::SoftwareDeviceHandle, HRESULT, PVOID,
                                                   PCWSTR);
HRESULT WINAPI SwDeviceCreate(PCWSTR enumerator, PCWSTR parent,
                              const PelmarSwDeviceCreateInfo* info, ULONG propertyCount,
                              const void* properties, PelmarSwDeviceCreateCallback callback,
                              PVOID context, pelmar::SoftwareDeviceHandle* device);
void WINAPI SwDeviceClose(pelmar::SoftwareDeviceHandle device);
DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET result, DWORD fallback);
}

namespace pelmar {
namespace {

constexpr const wchar_t* kInstancePath = LR"(SWD\Pelmar\PelmarScreen)";
constexpr ULONG kRemovable = 1;
constexpr ULONG kSilentInstall = 2;
constexpr ULONG kDriverRequired = 8;
constexpr DWORD kCreationWait = 12000;
constexpr DWORD kRemovalWait = 4000;
constexpr DWORD kRemovalPoll = 50;
constexpr std::uint64_t kProblemRestartSpacing = 60'000;
constexpr ULONG kFailedAfterStart = 43;
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x800710DF);
constexpr HRESULT kRetry = static_cast<HRESULT>(0x800704D5);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A);

// Lives until the wait in ensure_display_device has ended.
struct Creation {
  HANDLE done;
  HRESULT result;
};

void WINAPI on_display_device_created(SoftwareDeviceHandle, HRESULT result, PVOID context, PCWSTR) {
  auto* creation = static_cast<Creation*>(context);
  creation->result = result;
  SetEvent(creation->done);
}

CONFIGRET locate(DEVINST& node) {
  return CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(kInstancePath), CM_LOCATE_DEVNODE_NORMAL);
}

HRESULT hresult_of(CONFIGRET result, DWORD fallback) {
  const DWORD error = CM_MapCrToWin32Err(result, fallback);
  return HRESULT_FROM_WIN32(error);
}

// Waits for the completion or one of the reasons to stop. True on the completion.
bool wait_for(HANDLE done, const DeviceWaits& waits, DWORD milliseconds) {
  std::vector<HANDLE> handles{waits.stop};
  if (waits.client) handles.push_back(waits.client);
  if (waits.wake) handles.push_back(waits.wake);
  handles.push_back(done);
  const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, milliseconds);
  return woken == WAIT_OBJECT_0 + handles.size() - 1;
}

}  // namespace

void close_display_device(SoftwareDisplayDevice& device) {
  if (device.handle) SwDeviceClose(std::exchange(device.handle, nullptr));
}

HRESULT ensure_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits) {
  if (device.handle) {
    DEVINST node = 0;
    const CONFIGRET located = locate(node);
    if (located == CR_NO_SUCH_DEVNODE) {
      close_display_device(device);
    } else {
      if (located != CR_SUCCESS) return kNotReady;
      ULONG status = 0;
      ULONG problem = 0;
      if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return kNotReady;
      if ((status & DN_HAS_PROBLEM) == 0) return S_OK;
      if (problem != kFailedAfterStart) return kNotAvailable;
      const std::uint64_t now = GetTickCount64();
      if (device.lastProblemRestart != 0 &&
          now - device.lastProblemRestart < kProblemRestartSpacing)
        return kRetry;
      device.lastProblemRestart = now;
      return restart_display_device(device, waits);
    }
  }

  const std::wstring hardwareId = deployment_settings().virtualDisplayHardwareId;
  // Without the driver's hardware id no driver would ever bind to the device.
  if (hardwareId.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const std::wstring hardwareIds = hardwareId + L'\0';
  const Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return HRESULT_FROM_WIN32(GetLastError());
  Creation creation{done.get(), kPending};
  const PelmarSwDeviceCreateInfo info{
      .cbSize = sizeof(PelmarSwDeviceCreateInfo),
      .pszInstanceId = L"PelmarScreen",
      .pszzHardwareIds = hardwareIds.c_str(),
      .CapabilityFlags = kRemovable | kSilentInstall | kDriverRequired,
      .pszDeviceDescription = L"Pelmar Virtual Display"};
  const HRESULT created = SwDeviceCreate(L"Pelmar", LR"(HTREE\ROOT\0)", &info, 0, nullptr,
                                         on_display_device_created, &creation, &device.handle);
  if (FAILED(created)) {
    close_display_device(device);
    return created;
  }
  if (!wait_for(done.get(), waits, kCreationWait)) {
    close_display_device(device);
    return kTimeout;
  }
  if (FAILED(creation.result)) close_display_device(device);
  return creation.result;
}

HRESULT restart_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits) {
  close_display_device(device);
  const std::uint64_t closedAt = GetTickCount64();
  for (;;) {
    DEVINST node = 0;
    const CONFIGRET located = locate(node);
    if (located == CR_NO_SUCH_DEVNODE) return ensure_display_device(device, waits);
    if (located != CR_SUCCESS) return hresult_of(located, ERROR_GEN_FAILURE);
    if (GetTickCount64() - closedAt >= kRemovalWait) return kTimeout;
    std::vector<HANDLE> handles{waits.stop};
    if (waits.client) handles.push_back(waits.client);
    if (waits.wake) handles.push_back(waits.wake);
    if (WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                               kRemovalPoll) != WAIT_TIMEOUT) {
      return kCancelled;
    }
  }
}

std::int32_t remove_display_device(SoftwareDisplayDevice& device) {
  if (!device.handle) return 0;
  DEVINST node = 0;
  CONFIGRET result = locate(node);
  if (result == CR_SUCCESS) {
    wchar_t veto[MAX_PATH]{};
    PNP_VETO_TYPE vetoType{};
    result = CM_Request_Device_EjectW(node, &vetoType, veto, MAX_PATH, 0);
  }
  if (result == CR_SUCCESS || result == CR_NO_SUCH_DEVNODE) {
    close_display_device(device);
    return 0;
  }
  return static_cast<std::int32_t>(CM_MapCrToWin32Err(result, ERROR_BUSY));
}

}  // namespace pelmar
