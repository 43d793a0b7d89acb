#pragma once

#include <string>

namespace pelmar {

// Where the virtual cable's installer lies: in "cable" beside the program.
struct MicSetupPaths {
  std::wstring cableFolder;
  std::wstring installer;
};

// From the program's own full path; empty when it has no folder.
MicSetupPaths mic_setup_paths(const std::wstring& program);

// Installs the virtual cable when it is missing, puts back the default devices that its installer
// took, and names the cable's capture side as the product's microphone. Returns the exit code:
// 0 when the cable was there, 1 when the installer could not run, 2 without COM, else the
// installer's own.
int mic_setup_main();

}  // namespace pelmar
