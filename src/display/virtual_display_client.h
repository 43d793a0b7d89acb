#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/handles.h"
#include "display/display_topology.h"

// The application's side of the virtual display service's pipe. The thread that owns the pipe.
namespace pelmar {

bool virtual_display_service_running();
// The service runs from the folder that the driver's settings name, and this product installed
// the driver.
bool virtual_display_component_installed();
// Installed, but at an older revision than this program's.
bool virtual_display_update_needed();
// Windows stopped the driver after it started (device-node problem 43).
bool virtual_display_has_code43();

// The virtual display never became a desktop output.
struct VirtualOutputTimeout : std::runtime_error {
  VirtualOutputTimeout() : std::runtime_error("Virtual display did not become available") {}
};

// The driver still reports problem 43 after the reconnection. The screen treats it as a display
// that gives no frames.
struct VirtualDisplayStopped : std::runtime_error {
  VirtualDisplayStopped() : std::runtime_error("Virtual display driver stopped") {}
};

// Where the steps below report their trace events: (type, value). May be empty.
using VirtualDisplayTrace = std::function<void(int, int)>;
// Whether the pipe's server is the running service itself, and not a process that took the name.
bool is_virtual_display_server(HANDLE pipe);
// Exactly `size` bytes in one overlapped transfer, within the time-out.
bool overlapped_pipe_io(HANDLE pipe, void* buffer, DWORD size, bool write, DWORD milliseconds);

// Connects and asks the service for the device. Throws a runtime error with the user's text.
Handle open_virtual_display(bool wait);
// Applies a size, waits for the display to list it and confirms it. The device name, or empty
// after closing the pipe.
std::wstring fit_virtual_display(Handle& pipe, std::uint32_t width, std::uint32_t height);
// With a monitor attached, asks the service to remove the device. Never throws.
void remove_virtual_display();

// Opens the pipe when it is closed (reconnecting with waiting when the driver reports problem 43)
// and waits for the virtual display's desktop output. Its device name; throws
// VirtualDisplayStopped, VirtualOutputTimeout or the open's runtime error, after closing the pipe
// when polling failed.
std::wstring wait_virtual_display_output(Handle& pipe, const VirtualDisplayTrace& trace);
// The state of the paths on the virtual display adapter (event 182): 3 active, 1 inactive with an
// available target, 2 only other inactive paths, 0 none, -1 the query failed.
int virtual_display_path_state();

// The one output there is, when no physical display path exists and it is not the virtual display.
struct DisplayOutputChoice {
  std::wstring deviceName;
  HMONITOR monitor = nullptr;
  DisplaySourceTargets paths;
  bool mobileSlider = false;
};
std::optional<DisplayOutputChoice> sole_nonphysical_output();

}  // namespace pelmar
