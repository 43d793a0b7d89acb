#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/paths.h"

// The update helper: a copy of the application that outlives it, re-verifies the staged update,
// runs its installer silently and starts the application again.
namespace pelmar {

struct UpdateContext {
  PublicKey publicKey{};
  // Empty: update_folder().
  Path updateFolder;
  // Empty: installed_app_location() of the application's image.
  Path installLocation;
  bool relaunch = true;
};

// 36 characters: upper-case hexadecimal digits with "-" at 8, 13, 18 and 23.
bool is_staged_update_id(std::string_view id);
std::wstring update_event_name(std::string_view stagedId);

// Starts the helper for a staged update. True once the helper has verified everything and waits
// for this process to end. Blocks for at most 13 seconds.
bool launch_update_helper(const std::string& stagedId, bool resume);

// The "--update-helper" mode: 0 when the new version was installed and verified, else 1.
int run_update_helper(const std::string& stagedId, std::uint32_t processId, bool resume,
                      const UpdateContext& context);

// The installer's InstallLocation, which must hold the running image. Throws "Installed update
// location is unavailable" or "Running app differs from the installed app".
Path installed_app_location(const Path& imagePath);

// The whole of a file that is neither a reparse point nor larger than `maximum`.
Bytes read_update_file(HANDLE file, std::uint64_t maximum);

// Throws "Update directory is invalid" unless the handle is a directory and no reparse point.
void require_plain_directory(HANDLE handle);

}  // namespace pelmar
