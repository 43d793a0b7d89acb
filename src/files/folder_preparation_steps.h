#pragma once

#include <windows.h>

#include <shlobj.h>

#include <string>

#include "base/preparation.h"

// The background checks of the shared folders and the receive folder. Neither throws: every
// failure goes into the result's record.
namespace pelmar {

FilePreparationResult prepare_receive_folder(const PreferencesSnapshot& settings);
FilePreparationResult prepare_shared_folders(const PreferencesSnapshot& settings);

// Throws SetupError with `stage`.
std::wstring known_folder_path(const KNOWNFOLDERID& folder, SetupStage stage);

// Throws unless the folder may be shared.
void check_shared_root(const std::wstring& folder);

}  // namespace pelmar
