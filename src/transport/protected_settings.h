#pragma once

#include <filesystem>
#include <string>

// An elevated Pelmar can do more than its user's other programs, so what it trusts must be out of
// their reach. Its first run moves the approvals under a key with the High label and labels the
// account file; from then on the profile is "sealed" and unlabelled data is not trusted.
namespace pelmar {

bool protected_settings_sealed();

// Whether this process is elevated in a sealed profile.
bool protected_settings_in_force();

// Seals the profile, if this process is elevated. After a failure the next run tries again.
void protected_settings_key(const std::filesystem::path& accountFile);

// The HKCU key that holds the approved viewers for this process.
std::wstring approved_viewers_key_path();

}  // namespace pelmar
