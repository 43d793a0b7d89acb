#pragma once

#include <string>

// HKLM\SOFTWARE\Pelmar\LockScreenRelay: whose viewers may reach this PC's lock and logon screens.
namespace pelmar {

// Empty when the value is missing, is no text or is longer than 255 characters.
std::wstring read_relay_value(const wchar_t* name);

}  // namespace pelmar
