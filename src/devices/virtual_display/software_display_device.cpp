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
constexpr DWORD kRemovalPoll = 50;
constexpr std::uint64_t kProblemRestartSpacing = 60'000;
constexpr ULONG kFailedAfterStart = 43;
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x800710DF);
constexpr HRESULT kRetry = static_cast<HRESULT>(0x800704D5);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A);

void WINAPI on_display_device_created(SoftwareDeviceHandle, HRESULT result, PVOID context, PCWSTR) {
  auto* creation = static_cast<DeviceCreation*>(context);
  creation->result = result;
  SetEvent(creation->done);
}

class WindowsDeviceSystem final : public DeviceSystem {
 public:
  std::uint64_t tick() const override { return GetTickCount64(); }
  std::wstring hardwareId() const override {
    return deployment_settings().virtualDisplayHardwareId;
  }

  CONFIGRET locate(DEVINST& node) const override {
    return CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(kInstancePath), CM_LOCATE_DEVNODE_NORMAL);
  }

  CONFIGRET status(DEVINST node, ULONG& status, ULONG& problem) const override {
    return CM_Get_DevNode_Status(&status, &problem, node, 0);
  }

  HRESULT create(const std::wstring& hardwareIds, DeviceCreation& creation,
                 SoftwareDeviceHandle& handle) override {
    const PelmarSwDeviceCreateInfo info{
        .cbSize = sizeof(PelmarSwDeviceCreateInfo),
        .pszInstanceId = L"PelmarScreen",
        .pszzHardwareIds = hardwareIds.c_str(),
        .CapabilityFlags = kRemovable | kSilentInstall | kDriverRequired,
        .pszDeviceDescription = L"Pelmar Virtual Display"};
    return SwDeviceCreate(L"Pelmar", LR"(HTREE\ROOT\0)", &info, 0, nullptr,
                          on_display_device_created, &creation, &handle);
  }

  void close(SoftwareDeviceHandle handle) override { SwDeviceClose(handle); }

  CONFIGRET eject(DEVINST node) override {
    wchar_t veto[MAX_PATH]{};
    PNP_VETO_TYPE vetoType{};
    return CM_Request_Device_EjectW(node, &vetoType, veto, MAX_PATH, 0);
  }

  Woken wait(const DeviceWaits& waits, HANDLE done, std::uint32_t milliseconds) override {
    std::vector<HANDLE> handles{waits.stop};
    if (waits.client) handles.push_back(waits.client);
    if (waits.wake) handles.push_back(waits.wake);
    if (done) handles.push_back(done);
    const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                               FALSE, milliseconds);
    if (woken == WAIT_TIMEOUT) return Woken::timedOut;
    return done && woken == WAIT_OBJECT_0 + handles.size() - 1 ? Woken::done : Woken::interrupted;
  }
};

HRESULT hresult_of(CONFIGRET result, DWORD fallback) {
  const DWORD error = CM_MapCrToWin32Err(result, fallback);
  return HRESULT_FROM_WIN32(error);
}

}  // namespace

DeviceSystem& windows_device_system() {
  static WindowsDeviceSystem system;
  return system;
}

void close_display_device(SoftwareDisplayDevice& device, DeviceSystem& system) {
  if (device.handle) system.close(std::exchange(device.handle, nullptr));
}

HRESULT ensure_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits,
                              DeviceSystem& system) {
  if (device.handle) {
    DEVINST node = 0;
    const CONFIGRET located = system.locate(node);
    if (located == CR_NO_SUCH_DEVNODE) {
      close_display_device(device, system);
    } else {
      if (located != CR_SUCCESS) return kNotReady;
      ULONG status = 0;
      ULONG problem = 0;
      if (system.status(node, status, problem) != CR_SUCCESS) return kNotReady;
      if ((status & DN_HAS_PROBLEM) == 0) return S_OK;
      if (problem != kFailedAfterStart) return kNotAvailable;
      const std::uint64_t now = system.tick();
      if (device.lastProblemRestart != 0 &&
          now - device.lastProblemRestart < kProblemRestartSpacing)
        return kRetry;
      device.lastProblemRestart = now;
      return restart_display_device(device, waits, system);
    }
  }

  const std::wstring hardwareId = system.hardwareId();
  // Without the driver's hardware id no driver would ever bind to the device.
  if (hardwareId.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const std::wstring hardwareIds = hardwareId + L'\0';
  const Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return HRESULT_FROM_WIN32(GetLastError());
  DeviceCreation creation{done.get(), kPending};
  const HRESULT created = system.create(hardwareIds, creation, device.handle);
  if (FAILED(created)) {
    close_display_device(device, system);
    return created;
  }
  // Once the handle is closed no callback can reach `creation` any more.
  if (system.wait(waits, done.get(), kCreationWait) != DeviceSystem::Woken::done) {
    close_display_device(device, system);
    return kTimeout;
  }
  if (FAILED(creation.result)) close_display_device(device, system);
  return creation.result;
}

// SwDeviceClose starts the removal and returns before it is complete. PnP may take any time over
// the removal, so it is waited for as long as the caller stays; the new device then has the same
// twelve seconds to start as any other.
HRESULT restart_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits,
                               DeviceSystem& system) {
  close_display_device(device, system);
  for (;;) {
    DEVINST node = 0;
    const CONFIGRET located = system.locate(node);
    if (located == CR_NO_SUCH_DEVNODE) return ensure_display_device(device, waits, system);
    if (located != CR_SUCCESS) return hresult_of(located, ERROR_GEN_FAILURE);
    if (system.wait(waits, nullptr, kRemovalPoll) != DeviceSystem::Woken::timedOut)
      return kCancelled;
  }
}

std::int32_t remove_display_device(SoftwareDisplayDevice& device, DeviceSystem& system) {
  if (!device.handle) return 0;
  DEVINST node = 0;
  CONFIGRET result = system.locate(node);
  if (result == CR_SUCCESS) result = system.eject(node);
  if (result == CR_SUCCESS || result == CR_NO_SUCH_DEVNODE) {
    close_display_device(device, system);
    return 0;
  }
  return static_cast<std::int32_t>(CM_MapCrToWin32Err(result, ERROR_BUSY));
}

}  // namespace pelmar
