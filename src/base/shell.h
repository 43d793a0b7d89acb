#pragma once

#include <windows.h>

#include <string>

namespace pelmar {

// Opens a file, folder or address as the user would, never elevated. The thread must be in a COM
// apartment.
[[nodiscard]] bool shell_open(HWND owner, const std::wstring& target);

}  // namespace pelmar
