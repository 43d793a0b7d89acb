#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

// What holds for the whole process.
namespace pelmar {

// Whether this is the logon-screen instance, which runs as LocalSystem with nobody signed in.
bool machine_mode();

// Called by the entry before it starts any thread. There is no way back.
void enter_machine_mode();

// Whether input goes to the desktop that this process works on: "Winlogon" in machine mode, else
// "Default". False on a secure desktop and in a locked session.
bool is_expected_input_desktop();

// Goes up whenever the main window hears that displays or devices changed.
inline std::atomic<std::uint64_t> display_change_count = 0;

// The real build number, whatever the manifest says. 0 on failure.
std::uint32_t windows_build_number();

// Major, minor, build and revision.
using FileVersion = std::array<std::uint32_t, 4>;
// Throws "Installed version is unavailable".
FileVersion file_version_of(const std::filesystem::path& file);
// The running program's file version. Zeros when it has none.
FileVersion executable_version();
// The running program's file version as "1.2.3.4". Empty when it has none.
std::string executable_version_text();

}  // namespace pelmar
