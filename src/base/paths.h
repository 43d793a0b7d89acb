#pragma once

#include <guiddef.h>

#include <filesystem>

namespace pelmar {

using Path = std::filesystem::path;

// A FOLDERID_ folder, whether or not it exists. Empty when Windows cannot name it.
Path known_folder(const GUID& id);

// %LocalAppData%\PelmarWindows, not created. Empty when Windows cannot name it.
Path app_data_folder();

// The running program's file. Empty on failure, with the reason in GetLastError.
Path executable_path();

inline Path with_suffix(Path path, std::wstring_view suffix) { return path += suffix; }

}  // namespace pelmar
