// The user's session: identity, integrity, lock state, input desktop and the shell.
// Settings: "elevated" (false), "local-system" (false), "locked" (false), "secure-desktop" (false),
// "signed-in-sessions" ([1]), "pipe-caller" ({}): who the client of a server's pipe is, as
// {"user": "same" or "other", "integrity": RID, "session": id}.
// Faults: "shell-open", "elevation-declined" (the user answers the next elevation prompt with
// No), "secure-desktop-after-check" (a secure desktop, such as a consent prompt, takes the input
// as soon as a program has been told that the input desktop is "Default", before its next call).
// Events: "shell-open" {target}, "elevation-prompt" {program, parameters, declined},
// "winlogon-process" {process}.
//
// Wine runs everything as the one user at High integrity. Here a program that the service
// manager started runs as LocalSystem, and so does one that LocalSystem started with a copy of
// its own token; a token from WTSQueryUserToken is the session user's at Medium until LocalSystem
// raises it, and a pipe client is whoever the scenario says. Only LocalSystem may move a token to
// another session. A pipe labelled High cannot be opened by a client below High. While the PC is
// locked or on a secure desktop only LocalSystem reaches the input desktop, and it is "Winlogon".
#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "rig/windows/stand_in/identity.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in {
namespace {

// What a token handle stands for, when it is not this process's own identity.
struct TokenIdentity {
  bool otherUser = false;
  DWORD integrity = SECURITY_MANDATORY_MEDIUM_RID;
};

std::mutex tokensMutex;
std::map<HANDLE, TokenIdentity> tokens;
thread_local HANDLE impersonatedPipe = nullptr;

std::optional<TokenIdentity> identity_of(HANDLE token) {
  const std::lock_guard lock(tokensMutex);
  const auto found = tokens.find(token);
  if (found == tokens.end()) return std::nullopt;
  return found->second;
}

void remember(HANDLE token, TokenIdentity identity) {
  const std::lock_guard lock(tokensMutex);
  tokens[token] = identity;
}

// Whether the service manager started this program, which then runs as its service's account.
bool is_service_process() {
  static const bool service = [] {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{.dwSize = sizeof entry};
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    }
    bool found = false;
    entry = {.dwSize = sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) found = lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snapshot);
    return found;
  }();
  return service;
}

// Processes that LocalSystem started as itself.
bool started_as_local_system() {
  static const bool system = [] {
    const Json started = setting("system-processes", Json::array());
    return std::ranges::find(started, Json(GetCurrentProcessId())) != started.end();
  }();
  return system;
}

bool on_secure_desktop() {
  return setting("locked", false) == true || setting("secure-desktop", false) == true;
}

TokenIdentity pipe_caller() {
  const Json caller = setting("pipe-caller", Json::object());
  const DWORD fallback = setting("elevated", false) == true ? SECURITY_MANDATORY_HIGH_RID
                                                            : SECURITY_MANDATORY_MEDIUM_RID;
  return {.otherUser = caller.value("user", "same") == "other",
          .integrity = caller.value("integrity", fallback)};
}

BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer,
                                  DWORD bytes, DWORD* needed) {
  if (!GetTokenInformation(token, kind, buffer, bytes, needed)) return FALSE;
  const std::optional<TokenIdentity> identity = identity_of(token);
  if (kind == TokenUser && identity && identity->otherUser) {
    // Another account of the same domain: the same SID but for its last part.
    PSID sid = static_cast<TOKEN_USER*>(buffer)->User.Sid;
    *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) += 1;
  } else if (kind == TokenUser && !identity && runs_as_local_system()) {
    // LocalSystem's SID is shorter than any user's, so it fits where the user's was.
    PSID sid = static_cast<TOKEN_USER*>(buffer)->User.Sid;
    DWORD size = GetLengthSid(sid);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size)) return FALSE;
  }
  if (kind == TokenIntegrityLevel) {
    DWORD level = setting("elevated", false) == true ? SECURITY_MANDATORY_HIGH_RID
                                                     : SECURITY_MANDATORY_MEDIUM_RID;
    if (identity) {
      level = identity->integrity;
    } else if (is_service_process()) {
      level = SECURITY_MANDATORY_SYSTEM_RID;
    }
    *GetSidSubAuthority(static_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid, 0) = level;
  }
  return TRUE;
}

// Only LocalSystem may raise a token's integrity.
BOOL WINAPI set_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer,
                                  DWORD bytes) {
  if (kind == TokenSessionId) {
    // There is one session; what matters is who may move a token.
    if (!runs_as_local_system() || bytes != sizeof(DWORD)) {
      SetLastError(runs_as_local_system() ? ERROR_INVALID_PARAMETER : ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    return TRUE;
  }
  if (kind != TokenIntegrityLevel) return SetTokenInformation(token, kind, buffer, bytes);
  const std::optional<TokenIdentity> identity = identity_of(token);
  const PSID label = static_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  if (!identity || !IsValidSid(label) || bytes < sizeof(TOKEN_MANDATORY_LABEL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD level = *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1);
  if (level > identity->integrity && !runs_as_local_system()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  remember(token, {.otherUser = identity->otherUser, .integrity = level});
  return TRUE;
}

// Only LocalSystem may ask, and only a session with somebody signed in has a user.
BOOL WINAPI query_user_token(ULONG session, HANDLE* token) {
  if (!runs_as_local_system()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  const Json sessions = setting("signed-in-sessions", Json::array({1}));
  if (std::ranges::find(sessions, Json(session)) == sessions.end()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token)) return FALSE;
  remember(*token, {});
  return TRUE;
}

BOOL WINAPI duplicate_token(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* security,
                            SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* copy) {
  if (!DuplicateTokenEx(token, access, security, level, type, copy)) return FALSE;
  if (const std::optional<TokenIdentity> identity = identity_of(token)) remember(*copy, *identity);
  return TRUE;
}

BOOL WINAPI impersonate_pipe_client(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return FALSE;
  impersonatedPipe = pipe;
  return TRUE;
}

BOOL WINAPI open_thread_token(HANDLE thread, DWORD access, BOOL asSelf, HANDLE* token) {
  if (!OpenThreadToken(thread, access, asSelf, token)) return FALSE;
  if (impersonatedPipe && thread == GetCurrentThread()) remember(*token, pipe_caller());
  return TRUE;
}

BOOL WINAPI revert_to_self() {
  impersonatedPipe = nullptr;
  return RevertToSelf();
}

BOOL WINAPI pipe_client_session(HANDLE pipe, ULONG* session) {
  if (!GetNamedPipeClientSessionId(pipe, session)) return FALSE;
  const Json caller = setting("pipe-caller", Json::object());
  if (caller.contains("session")) *session = caller["session"];
  return TRUE;
}

// Another process is in the session that the scenario gives a pipe's client.
BOOL WINAPI process_session(DWORD process, DWORD* session) {
  if (!ProcessIdToSessionId(process, session)) return FALSE;
  const Json caller = setting("pipe-caller", Json::object());
  if (process != GetCurrentProcessId() && caller.contains("session")) *session = caller["session"];
  return TRUE;
}

BOOL WINAPI close_handle(HANDLE handle) {
  {
    const std::lock_guard lock(tokensMutex);
    tokens.erase(handle);
  }
  return CloseHandle(handle);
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
  if (on_secure_desktop() && !runs_as_local_system()) {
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
    if (on_secure_desktop()) {
      lstrcpyW(name, L"Winlogon");
    } else {
      lstrcpyW(name, kDefault);
      if (take_fault("secure-desktop-after-check")) keep("secure-desktop", true);
    }
    if (needed) *needed = (lstrlenW(name) + 1) * sizeof(wchar_t);
  }
  return TRUE;
}

// Whether the descriptor carries a mandatory label of High or above.
bool labelled_high(const SECURITY_ATTRIBUTES* security) {
  if (!security || !security->lpSecurityDescriptor) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* sacl = nullptr;
  if (!GetSecurityDescriptorSacl(security->lpSecurityDescriptor, &present, &sacl, &defaulted) ||
      !present || !sacl) {
    return false;
  }
  for (DWORD index = 0; index < sacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(sacl, index, &ace)) continue;
    const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    const PSID sid = const_cast<DWORD*>(&label->SidStart);
    if (*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) >= SECURITY_MANDATORY_HIGH_RID)
      return true;
  }
  return false;
}

std::string lower_narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text; ++text) narrow += static_cast<char>(*text < 128 ? std::towlower(*text) : '?');
  return narrow;
}

// LocalSystem as the owner of `given` (which may be null), the rest of it as it stands; false when
// that cannot be built.
struct SystemOwned {
  BYTE system[SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR descriptor;
};

bool own_as_local_system(void* given, SystemOwned& owned) {
  DWORD size = sizeof owned.system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, owned.system, &size) ||
      !InitializeSecurityDescriptor(&owned.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&owned.descriptor, owned.system, FALSE)) {
    return false;
  }
  if (!given) return true;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* list = nullptr;
  PSID group = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  constexpr SECURITY_DESCRIPTOR_CONTROL kInheritance =
      SE_DACL_PROTECTED | SE_SACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED;
  return GetSecurityDescriptorDacl(given, &present, &list, &defaulted) &&
         (!present || SetSecurityDescriptorDacl(&owned.descriptor, TRUE, list, defaulted)) &&
         GetSecurityDescriptorSacl(given, &present, &list, &defaulted) &&
         (!present || SetSecurityDescriptorSacl(&owned.descriptor, TRUE, list, defaulted)) &&
         GetSecurityDescriptorGroup(given, &group, &defaulted) &&
         (!group || SetSecurityDescriptorGroup(&owned.descriptor, group, defaulted)) &&
         GetSecurityDescriptorControl(given, &control, &revision) &&
         SetSecurityDescriptorControl(&owned.descriptor, kInheritance, control & kInheritance);
}

// What LocalSystem creates without naming an owner is its own. The owner goes into the
// descriptor that the pipe is made with: a pipe handle gets WRITE_OWNER under Wine only from the
// bit that also means FILE_FLAG_FIRST_PIPE_INSTANCE, so an owner set afterwards held only while
// the first instance's pipe lived, and a pipe made again after all its instances had closed
// was the user's.
HANDLE WINAPI create_named_pipe(const wchar_t* name, DWORD open, DWORD mode, DWORD instances,
                                DWORD out, DWORD in, DWORD timeout, SECURITY_ATTRIBUTES* security) {
  void* given = security ? security->lpSecurityDescriptor : nullptr;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  SystemOwned owned;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &owned.descriptor,
                                 security && security->bInheritHandle};
  const bool ownerless =
      !given || (GetSecurityDescriptorOwner(given, &owner, &defaulted) && !owner);
  const bool system = ownerless && runs_as_local_system() && own_as_local_system(given, owned);
  const HANDLE pipe = CreateNamedPipeW(name, open, mode, instances, out, in, timeout,
                                       system ? &attributes : security);
  if (pipe != INVALID_HANDLE_VALUE && name && labelled_high(security)) {
    Json high = setting("high-pipes", Json::array());
    if (std::ranges::find(high, Json(lower_narrow(name))) == high.end()) {
      high.push_back(lower_narrow(name));
      keep("high-pipes", high);
    }
  }
  return pipe;
}

decltype(&CreateFileW) earlierCreateFile = nullptr;

// Windows checks a pipe's label when a client opens it; Wine does not.
HANDLE WINAPI create_file(const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE model) {
  if (path && lower_narrow(path).starts_with(R"(\\.\pipe\)") &&
      pipe_caller().integrity < SECURITY_MANDATORY_HIGH_RID) {
    const Json high = setting("high-pipes", Json::array());
    if (std::ranges::find(high, Json(lower_narrow(path))) != high.end()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  const auto next = earlierCreateFile ? earlierCreateFile : CreateFileW;
  return next(path, access, share, security, disposition, flags, model);
}

// A copy of LocalSystem's own token starts a process that is LocalSystem as well.
void mark_started_as_local_system(DWORD process) {
  Json started = setting("system-processes", Json::array());
  started.push_back(process);
  keep("system-processes", started);
}

// The desktop that Windows calls "Default" is "shell" here.
BOOL WINAPI create_process_as_user(HANDLE token, const wchar_t* application, wchar_t* commandLine,
                                   SECURITY_ATTRIBUTES* processSecurity,
                                   SECURITY_ATTRIBUTES* threadSecurity, BOOL inherit, DWORD flags,
                                   void* environment, const wchar_t* folder, STARTUPINFOW* startup,
                                   PROCESS_INFORMATION* process) {
  std::wstring desktop;
  wchar_t* asked = startup ? startup->lpDesktop : nullptr;
  // Wine has no Winlogon desktop; what runs there here is on the shell's.
  if (asked &&
      (lstrcmpiW(asked, L"winsta0\\default") == 0 || lstrcmpiW(asked, L"winsta0\\Winlogon") == 0)) {
    desktop = L"winsta0\\shell";
    startup->lpDesktop = desktop.data();
  }
  const bool system = !identity_of(token) && runs_as_local_system();
  const BOOL created = CreateProcessAsUserW(
      token, application, commandLine, processSecurity, threadSecurity, inherit,
      flags | (system ? CREATE_SUSPENDED : 0), environment, folder, startup, process);
  if (asked) startup->lpDesktop = asked;
  if (created && system) {
    mark_started_as_local_system(process->dwProcessId);
    if (asked && lstrcmpiW(asked, L"winsta0\\Winlogon") == 0) {
      report("winlogon-process", {{"process", process->dwProcessId}});
    }
    if (!(flags & CREATE_SUSPENDED)) ResumeThread(process->hThread);
  }
  return created;
}

// There is no browser and no Settings app; the scenario plays their part.
HINSTANCE WINAPI shell_execute(HWND, const wchar_t*, const wchar_t* target, const wchar_t*,
                               const wchar_t*, int) {
  if (take_fault("shell-open")) return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
  report("shell-open", {{"target", std::filesystem::path(target).string()}});
  return reinterpret_cast<HINSTANCE>(33);
}

// The "runas" verb shows the elevation prompt, where the scenario plays the user. Declining it
// fails the call with ERROR_CANCELLED and starts nothing; agreeing starts the program as usual.
BOOL WINAPI shell_execute_ex(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return refuse(FALSE, "ShellExecuteExW without a SHELLEXECUTEINFOW of its size");
  }
  if (!info->lpVerb || lstrcmpiW(info->lpVerb, L"runas") != 0) return ShellExecuteExW(info);
  const bool declined = take_fault("elevation-declined");
  report("elevation-prompt",
         {{"program", wide_to_utf8(info->lpFile ? info->lpFile : L"")},
          {"parameters", wide_to_utf8(info->lpParameters ? info->lpParameters : L"")},
          {"declined", declined}});
  if (!declined) return ShellExecuteExW(info);
  info->hProcess = nullptr;
  info->hInstApp = reinterpret_cast<HINSTANCE>(SE_ERR_ACCESSDENIED);
  SetLastError(ERROR_CANCELLED);
  return FALSE;
}

void install() {
  replace_import("ShellExecuteExW", shell_execute_ex);
  replace_import("GetTokenInformation", get_token_information);
  replace_import("SetTokenInformation", set_token_information);
  replace_import("WTSQueryUserToken", query_user_token);
  replace_import("DuplicateTokenEx", duplicate_token);
  replace_import("ImpersonateNamedPipeClient", impersonate_pipe_client);
  replace_import("OpenThreadToken", open_thread_token);
  replace_import("RevertToSelf", revert_to_self);
  replace_import("GetNamedPipeClientSessionId", pipe_client_session);
  replace_import("ProcessIdToSessionId", process_session);
  replace_import("CloseHandle", close_handle);
  replace_import("CreateProcessAsUserW", create_process_as_user);
  replace_import("CreateNamedPipeW", create_named_pipe);
  earlierCreateFile = replace_import("CreateFileW", create_file);
  replace_import("WTSQuerySessionInformationW", query_session);
  replace_import("OpenInputDesktop", open_input_desktop);
  replace_import("GetUserObjectInformationW", get_user_object_information);
  replace_import("ShellExecuteW", shell_execute);
}

const Facility facility(install);

}  // namespace

bool runs_as_local_system() {
  return is_service_process() || started_as_local_system() ||
         setting("local-system", false) == true;
}

}  // namespace stand_in
