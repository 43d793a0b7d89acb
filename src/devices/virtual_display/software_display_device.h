#pragma once

#include <windows.h>

#include <cfgmgr32.h>

#include <cstdint>
#include <string>

// The software device that the outside display driver binds to. Closing its handle removes it.
// Service thread only.
namespace pelmar {

DECLARE_HANDLE(SoftwareDeviceHandle);

struct SoftwareDisplayDevice {
  SoftwareDeviceHandle handle = nullptr;
  // GetTickCount64 of the last restart for problem 43; 0 for never.
  std::uint64_t lastProblemRestart = 0;
};

// What a device operation gives up for.
struct DeviceWaits {
  HANDLE stop = nullptr;
  // Empty when the caller's end or a session change must not interrupt the operation.
  HANDLE client = nullptr;
  HANDLE wake = nullptr;
};

// Filled in by the creation callback, on a system thread; lives until the wait for it has ended.
struct DeviceCreation {
  HANDLE done = nullptr;
  HRESULT result = 0;
};

// The Windows calls behind the device, so that its time-outs can be tested with a clock that moves
// only when told to.
class DeviceSystem {
 public:
  enum class Woken { done, interrupted, timedOut };

  virtual ~DeviceSystem() = default;
  virtual std::uint64_t tick() const = 0;
  // The outside driver's hardware id; empty when none is set.
  virtual std::wstring hardwareId() const = 0;
  virtual CONFIGRET locate(DEVINST& node) const = 0;
  virtual CONFIGRET status(DEVINST node, ULONG& status, ULONG& problem) const = 0;
  // Starts creating the device; its callback completes `creation`. The handle is stored at once.
  virtual HRESULT create(const std::wstring& hardwareIds, DeviceCreation& creation,
                         SoftwareDeviceHandle& handle) = 0;
  // Starts the removal; no callback comes after it returns.
  virtual void close(SoftwareDeviceHandle handle) = 0;
  virtual CONFIGRET eject(DEVINST node) = 0;
  // Up to `milliseconds` for one of the waits or, when given, the creation's end.
  virtual Woken wait(const DeviceWaits& waits, HANDLE done, std::uint32_t milliseconds) = 0;
};

DeviceSystem& windows_device_system();

HRESULT ensure_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits,
                              DeviceSystem& system = windows_device_system());
// Removes the device and creates it again, so that the driver reads its settings anew. The old
// device is waited for however long its removal takes; only the waits end that wait.
HRESULT restart_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits,
                               DeviceSystem& system = windows_device_system());
void close_display_device(SoftwareDisplayDevice& device,
                          DeviceSystem& system = windows_device_system());
// Ejects the device node and closes the handle. 0, or a Windows error code.
std::int32_t remove_display_device(SoftwareDisplayDevice& device,
                                   DeviceSystem& system = windows_device_system());

}  // namespace pelmar
