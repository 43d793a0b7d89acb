#pragma once

#include <string>

// How the program's virtual display is recognised among the displays. Any thread.
namespace pelmar {

inline constexpr const wchar_t* kVirtualDisplayService = L"PelmarVirtualDisplay";
inline constexpr const wchar_t* kVirtualDisplayPipe = LR"(\\.\pipe\Pelmar.VirtualDisplay.v1)";
inline constexpr const wchar_t* kVirtualDisplayInstance = LR"(SWD\Pelmar\PelmarScreen)";

// The GDI name of the active virtual display; empty when there is none. Throws as
// query_display_paths does.
std::wstring virtual_display_device_name();

}  // namespace pelmar
