#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/handles.h"

// The application's side of the virtual display service's pipe. The thread that owns the pipe.
namespace pelmar {

bool virtual_display_service_running();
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

}  // namespace pelmar
