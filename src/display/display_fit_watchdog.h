#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The hidden copy of the application that restores a display when its owner dies.
namespace pelmar {

// "Local\PelmarDisplayFit-", the record's id and the suffix ("-state", "-ready", "-done" or
// "-recover").
std::wstring section_object_name(std::wstring_view id, std::wstring_view suffix);

// Whether the text can be a record's id: 36 hexadecimal digits and dashes.
bool is_recovery_record_id(std::wstring_view id);

enum class WatchdogExit : int {
  done = 0,
  malformedCommandLine = 1,
  malformedId = 2,
  objectsMissing = 3,
  recordMismatch = 4,
};

// Waits for the owner to finish, ask for a restore or die, and restores in the latter two cases.
int run_display_fit_watchdog(std::uint32_t ownerProcessId, const std::wstring& id);

}  // namespace pelmar
