#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "ipc/host_control.h"

// Enrolling and removing viewers of the lock-screen relay on a user's behalf.
namespace pelmar::control {

// A field with a zero byte anywhere reads as empty text.
std::string key_id_field(const std::array<char, 64>& field);
bool is_key_id(const std::string& text);

// A Win32 error code.
std::uint32_t apply_relay_request(const HostControlRelayRequest& request, PSID caller);
// Creates or takes back <ProgramData>\Pelmar\Accounts for this user. A Win32 error code.
std::uint32_t prepare_accounts_folder(PSID user);

}  // namespace pelmar::control
