#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// HKLM\SOFTWARE\Pelmar\LockScreenRelay: which viewers may reach this PC's lock and logon screens,
// on behalf of which user and host key. Everyone may read it; only administrators and the control
// service may write. Users are string SIDs, keys are key ids, and results are Win32 error codes.
namespace pelmar {

// Empty when the value is missing, is no text or is longer than 255 characters.
std::wstring read_relay_value(const wchar_t* name);

// Whether somebody has enrolled a viewer.
bool relay_enabled();
// SIDs compare as SIDs, whatever the letter case or spelling of their text.
bool is_relay_owner(PSID sid);
bool is_relay_owner(const std::wstring& sid);
// Whether a viewer is enrolled on behalf of this process's user.
bool relay_enabled_for_user();

// The viewers that may reach this host now. They count only for the relay's owner, and for the
// logon-screen instance, which acts for the owner.
std::vector<std::string> relay_viewers_of(const std::string& hostKeyId);
// Whether the viewer is enrolled for this host on behalf of this process's user.
bool relay_viewer_enrolled_for_user(const std::string& viewerKeyId, const std::string& hostKeyId);
// The same for whoever owns the relay: for the logon-screen instance, which acts for the owner.
bool relay_viewer_enrolled(const std::string& viewerKeyId, const std::string& hostKeyId);

// In Unix seconds; 0 when unknown.
std::uint64_t relay_enrolled_at(const std::string& viewerKeyId);

// Another owner or host key starts a new list.
std::uint32_t enroll_relay_viewer(const std::wstring& ownerSid, const std::string& hostKeyId,
                                  const std::string& viewerKeyId);
// On behalf of this process's user.
std::uint32_t enroll_relay_viewer_for_process_user(const std::string& hostKeyId,
                                                   const std::string& viewerKeyId);

// An empty id removes every viewer.
std::uint32_t remove_relay_viewer(const std::string& viewerKeyId);

}  // namespace pelmar
