#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "control/control_state.h"

// The server of the host-control pipe. Every caller is checked before a request does anything.
namespace pelmar::control {

// Authenticated Users may read and write, but not add an instance of their own.
constexpr const wchar_t* kHostControlPipeSddl = L"O:SYD:P(A;;GA;;;SY)(A;;0x12019B;;;AU)";
// A message longer than the longest request fails the read.
constexpr std::size_t kHostControlReadBytes = 137;

// The request when its size, magic and value are right; the command is not yet judged.
std::optional<HostControlRelayRequest> parse_host_control_request(
    std::span<const std::uint8_t> message);

// The thread body; it returns only when the pipe can never be served.
void host_control_server();

}  // namespace pelmar::control
