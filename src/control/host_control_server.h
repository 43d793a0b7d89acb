#pragma once

#include "control/control_state.h"
#include "control/host_control_request.h"

// The server of the host-control pipe. Every caller is checked before a request does anything.
namespace pelmar::control {

// Authenticated Users may read and write, but not add an instance of their own.
constexpr const wchar_t* kHostControlPipeSddl = L"O:SYD:P(A;;GA;;;SY)(A;;0x12019B;;;AU)";

// The thread body; it returns only when the pipe can never be served.
void host_control_server();

}  // namespace pelmar::control
