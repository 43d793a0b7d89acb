#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/handles.h"
#include "base/paths.h"

// The optional components that extend what a viewer can do here: the gamepad bus, the virtual
// display and the admin game control. Their installers lie in "components" beside the program;
// they are started, never waited for. UI thread.
namespace pelmar {

// The display script that runs, and whether it removes the component.
struct DisplayComponentProcess {
  Handle process;
  bool remove = false;
};

// What the gamepad installer must be: its size and lower-case SHA-256.
struct GamepadInstallerIdentity {
  std::uint64_t bytes = 0;
  std::string sha256;
};

bool gamepad_bus_available();
bool control_service_installed();

// A finished process's exit code, or 31 when it cannot be read. Closes the handle.
DWORD take_exit_code(Handle& process);
// Whether the held process still runs.
bool component_operation_running(const Handle& process);

// Returns a status text; throws with a user message when the installer fails a check or cannot
// start.
std::wstring run_gamepad_component_setup(Handle& process, HWND owner, bool quiet);
std::wstring run_gamepad_component_setup(Handle& process, HWND owner, bool quiet,
                                         const GamepadInstallerIdentity& expected);

// Returns a status text; throws with a step phrase.
std::wstring run_display_component_setup(DisplayComponentProcess& script, HWND owner, bool remove);

enum class InputSetupStart { started = 0, cancelled = 1, notStarted = 2 };
InputSetupStart run_input_component_setup(Handle& process, HWND owner);

// Empty when the program's path cannot be read.
Path input_component_installer_path();

}  // namespace pelmar
