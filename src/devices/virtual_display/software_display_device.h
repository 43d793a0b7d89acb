#pragma once

#include <windows.h>

#include <cstdint>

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

HRESULT ensure_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits);
// Removes the device and creates it again, so that the driver reads its settings anew.
HRESULT restart_display_device(SoftwareDisplayDevice& device, const DeviceWaits& waits);
void close_display_device(SoftwareDisplayDevice& device);
// Ejects the device node and closes the handle. 0, or a Windows error code.
std::int32_t remove_display_device(SoftwareDisplayDevice& device);

}  // namespace pelmar
