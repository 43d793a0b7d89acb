#pragma once

#include <windows.h>

// The service itself: its entry, its control handler and the loop that keeps the hosts alive.
namespace pelmar::control {

constexpr const wchar_t* kServiceName = L"PelmarControl";

void WINAPI service_main(DWORD argumentCount, wchar_t** arguments);

}  // namespace pelmar::control
