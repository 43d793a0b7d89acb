// The user's session: identity, integrity, lock state, input desktop and the shell.
// Settings: "elevated" (false), "local-system" (false), "locked" (false), "secure-desktop" (false).
// Fault: "shell-open". Event: "shell-open" {target}.
#include <windows.h>

#include <shellapi.h>
#include <wtsapi32.h>

#include <filesystem>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// Every token of Wine's is High, and each belongs to the user: a service runs as the user too.
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer,
                                  DWORD bytes, DWORD* needed) {
  if (!GetTokenInformation(token, kind, buffer, bytes, needed)) return FALSE;
  if (kind == TokenUser && setting("local-system", false) == true) {
    // LocalSystem's SID is shorter than any user's, so it fits where the user's was.
    PSID sid = static_cast<TOKEN_USER*>(buffer)->User.Sid;
    DWORD size = GetLengthSid(sid);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size)) return FALSE;
  }
  if (kind == TokenIntegrityLevel && setting("elevated", false) == false) {
    *GetSidSubAuthority(static_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid, 0) =
        SECURITY_MANDATORY_MEDIUM_RID;
  }
  return TRUE;
}

BOOL WINAPI query_session(HANDLE server, DWORD session, WTS_INFO_CLASS kind, wchar_t** buffer,
                          DWORD* bytes) {
  if (kind != WTSSessionInfoEx)
    return WTSQuerySessionInformationW(server, session, kind, buffer, bytes);
  // WTSFreeMemory gives it back to the C library.
  auto* info = static_cast<WTSINFOEXW*>(std::calloc(1, sizeof(WTSINFOEXW)));
  info->Level = 1;
  WTSINFOEX_LEVEL1_W& details = info->Data.WTSInfoExLevel1;
  details.SessionId = session;
  details.SessionState = WTSActive;
  details.SessionFlags =
      setting("locked", false) == true ? WTS_SESSIONSTATE_LOCK : WTS_SESSIONSTATE_UNLOCK;
  details.LogonTime.QuadPart = 133'000'000'000'000'000;
  DWORD length = std::size(details.UserName);
  GetUserNameW(details.UserName, &length);
  *buffer = reinterpret_cast<wchar_t*>(info);
  *bytes = sizeof *info;
  return TRUE;
}

HDESK WINAPI open_input_desktop(DWORD flags, BOOL inherit, ACCESS_MASK access) {
  if (setting("locked", false) == true || setting("secure-desktop", false) == true) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return OpenInputDesktop(flags, inherit, access);
}

// Wine shows a taskbar only on a desktop named "shell". On Windows that desktop is "Default".
BOOL WINAPI get_user_object_information(HANDLE object, int kind, void* buffer, DWORD bytes,
                                        DWORD* needed) {
  constexpr wchar_t kDefault[] = L"Default";
  if (!GetUserObjectInformationW(object, kind, buffer, bytes, needed)) return FALSE;
  auto* name = static_cast<wchar_t*>(buffer);
  if (kind == UOI_NAME && bytes >= sizeof kDefault && lstrcmpiW(name, L"shell") == 0) {
    lstrcpyW(name, kDefault);
    if (needed) *needed = sizeof kDefault;
  }
  return TRUE;
}

// There is no browser and no Settings app; the scenario plays their part.
HINSTANCE WINAPI shell_execute(HWND, const wchar_t*, const wchar_t* target, const wchar_t*,
                               const wchar_t*, int) {
  if (take_fault("shell-open")) return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
  report("shell-open", {{"target", std::filesystem::path(target).string()}});
  return reinterpret_cast<HINSTANCE>(33);
}

void install() {
  replace_import("GetTokenInformation", get_token_information);
  replace_import("WTSQuerySessionInformationW", query_session);
  replace_import("OpenInputDesktop", open_input_desktop);
  replace_import("GetUserObjectInformationW", get_user_object_information);
  replace_import("ShellExecuteW", shell_execute);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
