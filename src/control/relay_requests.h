#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "control/host_control_request.h"

// Enrolling and removing viewers of the lock-screen relay on a user's behalf.
namespace pelmar::control {

// A Win32 error code.
std::uint32_t apply_relay_request(const HostControlRelayRequest& request, PSID caller);
// Creates or takes back <ProgramData>\Pelmar\Accounts for this user. A Win32 error code.
std::uint32_t prepare_accounts_folder(PSID user);

}  // namespace pelmar::control
