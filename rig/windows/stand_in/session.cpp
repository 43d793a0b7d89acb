// The user's session: identity, integrity, lock state, input desktop and the shell.
// Settings: "elevated" (false), "local-system" (false), "locked" (false), "secure-desktop" (false),
// "signed-in-sessions" ([1]), "pipe-caller" ({}): who the client of a server's pipe is, as
// {"user": "same" or "other", "integrity": RID, "session": id}; a missing "integrity" is the
// client process's own; "screen-saver-flicker" (false): each time a program has been told that
// the input desktop is "Winlogon", a screen saver takes the input for the next 80 ms, and its
// desktop is "Screen-saver" (a screen saver that starts and is dismissed between two looks; no
// page gives a time for either).
// Faults: "shell-open", "elevation-declined" (the user answers the next elevation prompt with
// No), "secure-desktop-after-check" (a secure desktop, such as a consent prompt, takes the input
// as soon as a program has been told that the input desktop is "Default", before its next call).
// Events: "shell-open" {target}, "elevation-prompt" {program, parameters, declined},
// "winlogon-process" {process}.
//
// Kept: "process-levels", the integrity of each process that was started with a token of a known
// level (CreateProcessAsUserW, or CreateProcessW from such a process); "pipe-security", each
// pipe's owner, DACL and label.
//
// Wine runs everything as the one user at High integrity. Here integrity belongs to each token:
// a program that the service manager started runs as LocalSystem at System, and so does one that
// LocalSystem started with a copy of its own token; a token from WTSQueryUserToken is the session
// user's at Medium until LocalSystem raises it, and the process started with it runs at the
// token's level ("CreateProcessAsUser": the new process runs in the security context of the user
// represented by the token). A program that the user started runs at Medium, or at High with
// "elevated". A pipe client is its process as it runs, unless the scenario says otherwise. Only
// LocalSystem may move a token to another session. A pipe's first instance gives it its security,
// which Windows checks when a client opens it: a label above the client that forbids the access
// ("SYSTEM_MANDATORY_LABEL_NO_READ_UP: A principal with a lower mandatory level than the object
// cannot read the object"), or a DACL that does not grant all of the access, fails the open with
// ERROR_ACCESS_DENIED; a pipe made with FILE_FLAG_FIRST_PIPE_INSTANCE while an instance exists
// fails the same way, and so does a further instance whose creator the pipe's DACL or label does
// not allow FILE_CREATE_PIPE_INSTANCE. The server may impersonate only once a read from the client
// has completed. While the PC is locked or on a secure desktop only LocalSystem reaches the input
// desktop, and it is "Winlogon".
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/handles.h"
#include "rig/windows/stand_in/console.h"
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

// When a process began, which tells it apart from a later one that got the same id.
std::uint64_t started_at(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Integrity belongs to each process's token, which its creator chose: "process-levels" keeps, for
// all of the PC's processes, [{"pid", "started", "level"}] of those started with a token whose
// level is known. Every other process is one that the user started, at the level of "elevated".
const wchar_t* const kLevelsMutex = L"stand-in process levels";

void record_level(HANDLE process, DWORD level) {
  const pelmar::Handle mutex(CreateMutexW(nullptr, FALSE, kLevelsMutex));
  if (mutex) WaitForSingleObject(mutex.get(), INFINITE);
  Json levels = setting("process-levels", Json::array());
  levels.push_back(
      {{"pid", GetProcessId(process)}, {"started", started_at(process)}, {"level", level}});
  keep("process-levels", levels);
  if (mutex) ReleaseMutex(mutex.get());
}

std::optional<DWORD> recorded_level(DWORD id, HANDLE process) {
  const std::uint64_t started = started_at(process);
  const Json levels = setting("process-levels", Json::array());
  for (auto entry = levels.rbegin(); entry != levels.rend(); ++entry) {
    if ((*entry)["pid"] == id && (*entry)["started"] == started) return (*entry)["level"];
  }
  return std::nullopt;
}

DWORD user_level() {
  return setting("elevated", false) == true ? SECURITY_MANDATORY_HIGH_RID
                                            : SECURITY_MANDATORY_MEDIUM_RID;
}

// Processes that LocalSystem started as itself.
bool started_as_local_system() {
  static const bool system = [] {
    const Json started = setting("system-processes", Json::array());
    return std::ranges::find(started, Json(GetCurrentProcessId())) != started.end();
  }();
  return system;
}

// This process's own level: what its creator's token said, System for a service, else the user's.
DWORD own_level() {
  // Recorded before the process ran its first instruction, so it never changes.
  static const std::optional<DWORD> recorded =
      recorded_level(GetCurrentProcessId(), GetCurrentProcess());
  if (recorded) return *recorded;
  if (is_service_process()) return SECURITY_MANDATORY_SYSTEM_RID;
  return user_level();
}

DWORD level_of_process(DWORD id) {
  if (id == GetCurrentProcessId()) return own_level();
  const pelmar::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  const std::optional<DWORD> recorded = process ? recorded_level(id, process.get()) : std::nullopt;
  return recorded ? *recorded : user_level();
}

bool on_secure_desktop() {
  return setting("locked", false) == true || setting("secure-desktop", false) == true;
}

// Who the client of `pipe` is: the scenario may say so, else it is its process as it runs.
TokenIdentity pipe_caller(HANDLE pipe) {
  const Json caller = setting("pipe-caller", Json::object());
  ULONG client = 0;
  const DWORD fallback =
      pipe && GetNamedPipeClientProcessId(pipe, &client) ? level_of_process(client) : user_level();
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
  if (kind == TokenSessionId && bytes >= sizeof(DWORD)) {
    *static_cast<DWORD*>(buffer) =
        token_session(token).value_or(session_of_process(GetCurrentProcessId()));
  }
  if (kind == TokenIntegrityLevel) {
    // A token that the stand-in knows nothing of is this process's own.
    const DWORD level = identity ? identity->integrity : own_level();
    *GetSidSubAuthority(static_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid, 0) = level;
  }
  return TRUE;
}

// Only LocalSystem may raise a token's integrity.
BOOL WINAPI set_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer,
                                  DWORD bytes) {
  if (kind == TokenSessionId) {
    // Only LocalSystem may move a token to another session (console.cpp).
    if (!runs_as_local_system() || bytes != sizeof(DWORD)) {
      SetLastError(runs_as_local_system() ? ERROR_INVALID_PARAMETER : ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    set_token_session(token, *static_cast<const DWORD*>(buffer));
    return TRUE;
  }
  if (kind != TokenIntegrityLevel) return SetTokenInformation(token, kind, buffer, bytes);
  const TokenIdentity identity =
      identity_of(token).value_or(TokenIdentity{.integrity = own_level()});
  const PSID label = buffer && bytes >= sizeof(TOKEN_MANDATORY_LABEL)
                         ? static_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid
                         : nullptr;
  if (!label || !IsValidSid(label)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD level = *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1);
  if (level > identity.integrity && !runs_as_local_system()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  remember(token, {.otherUser = identity.otherUser, .integrity = level});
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
  set_token_session(*token, session);
  return TRUE;
}

BOOL WINAPI duplicate_token(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* security,
                            SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* copy) {
  if (!DuplicateTokenEx(token, access, security, level, type, copy)) return FALSE;
  if (const std::optional<TokenIdentity> identity = identity_of(token)) remember(*copy, *identity);
  if (const std::optional<DWORD> session = token_session(token)) set_token_session(*copy, *session);
  return TRUE;
}

// Server ends of pipes whose client has connected and sent nothing that was read yet, and the
// overlapped read under way on such a pipe, if any.
std::mutex unreadMutex;
std::set<HANDLE> unreadPipes;
std::map<HANDLE, OVERLAPPED*> pendingReads;

bool unread(HANDLE pipe) {
  const std::lock_guard lock(unreadMutex);
  return unreadPipes.contains(pipe);
}

void forget_unread(HANDLE pipe) {
  const std::lock_guard lock(unreadMutex);
  unreadPipes.erase(pipe);
  pendingReads.erase(pipe);
}

BOOL WINAPI connect_named_pipe(HANDLE pipe, OVERLAPPED* overlapped) {
  {
    const std::lock_guard lock(unreadMutex);
    unreadPipes.insert(pipe);
    pendingReads.erase(pipe);
  }
  return ConnectNamedPipe(pipe, overlapped);
}

// A read that returned data lets the server impersonate. An overlapped read that is still
// pending has read nothing yet; it counts once GetOverlappedResult says that it completed.
BOOL WINAPI read_file(HANDLE file, void* buffer, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) {
  const BOOL done = ReadFile(file, buffer, bytes, read, overlapped);
  const DWORD error = GetLastError();
  if (done || error == ERROR_MORE_DATA) {
    forget_unread(file);
  } else if (error == ERROR_IO_PENDING && overlapped) {
    const std::lock_guard lock(unreadMutex);
    if (unreadPipes.contains(file)) pendingReads[file] = overlapped;
  }
  SetLastError(error);
  return done;
}

BOOL WINAPI get_overlapped_result(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  const BOOL done = GetOverlappedResult(file, overlapped, bytes, wait);
  const DWORD error = GetLastError();
  if (done || error == ERROR_MORE_DATA) {
    const std::lock_guard lock(unreadMutex);
    const auto pending = pendingReads.find(file);
    if (pending != pendingReads.end() && pending->second == overlapped) {
      pendingReads.erase(pending);
      unreadPipes.erase(file);
    }
  }
  SetLastError(error);
  return done;
}

// ImpersonateNamedPipeClient: "the named-pipe file system changes the thread of the calling
// process to start impersonating the security context of the last message read from the pipe";
// before any was read Windows answers ERROR_CANNOT_IMPERSONATE ("Unable to impersonate using a
// named pipe until data has been read from that pipe").
BOOL WINAPI impersonate_pipe_client(HANDLE pipe) {
  if (unread(pipe)) {
    SetLastError(ERROR_CANNOT_IMPERSONATE);
    return FALSE;
  }
  if (!ImpersonateNamedPipeClient(pipe)) return FALSE;
  impersonatedPipe = pipe;
  return TRUE;
}

BOOL WINAPI pipe_client_session(HANDLE pipe, ULONG* session);

BOOL WINAPI open_thread_token(HANDLE thread, DWORD access, BOOL asSelf, HANDLE* token) {
  if (!OpenThreadToken(thread, access, asSelf, token)) return FALSE;
  if (impersonatedPipe && thread == GetCurrentThread()) {
    remember(*token, pipe_caller(impersonatedPipe));
    ULONG session = 0;
    if (pipe_client_session(impersonatedPipe, &session)) set_token_session(*token, session);
  }
  return TRUE;
}

BOOL WINAPI revert_to_self() {
  impersonatedPipe = nullptr;
  return RevertToSelf();
}

BOOL WINAPI pipe_client_session(HANDLE pipe, ULONG* session) {
  ULONG client = 0;
  if (!session || !GetNamedPipeClientProcessId(pipe, &client)) return FALSE;
  *session = session_of_process(client);
  const Json caller = setting("pipe-caller", Json::object());
  if (caller.contains("session")) *session = caller["session"];
  return TRUE;
}

// Another process is in the session that the scenario gives a pipe's client.
BOOL WINAPI process_session(DWORD process, DWORD* session) {
  if (!ProcessIdToSessionId(process, session)) return FALSE;
  *session = session_of_process(process);
  const Json caller = setting("pipe-caller", Json::object());
  if (process != GetCurrentProcessId() && caller.contains("session")) *session = caller["session"];
  return TRUE;
}

BOOL WINAPI close_handle(HANDLE handle) {
  {
    const std::lock_guard lock(tokensMutex);
    tokens.erase(handle);
  }
  forget_token(handle);
  forget_unread(handle);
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

constexpr ULONGLONG kFlickerMs = 80;
// When this process was last told that the input desktop is "Winlogon".
std::atomic<ULONGLONG> lastWinlogon = 0;

// The secure desktop's name, or the screen saver's for a moment after each look.
const wchar_t* secure_desktop_name(DWORD bytes) {
  static constexpr wchar_t kScreenSaver[] = L"Screen-saver";
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG last = lastWinlogon;
  if (bytes >= sizeof kScreenSaver && setting("screen-saver-flicker", false) == true && last != 0 &&
      now - last < kFlickerMs) {
    return kScreenSaver;
  }
  lastWinlogon = now;
  return L"Winlogon";
}

// Wine shows a taskbar only on a desktop named "shell". On Windows that desktop is "Default".
BOOL WINAPI get_user_object_information(HANDLE object, int kind, void* buffer, DWORD bytes,
                                        DWORD* needed) {
  constexpr wchar_t kDefault[] = L"Default";
  if (!GetUserObjectInformationW(object, kind, buffer, bytes, needed)) return FALSE;
  auto* name = static_cast<wchar_t*>(buffer);
  if (kind == UOI_NAME && bytes >= sizeof kDefault && lstrcmpiW(name, L"shell") == 0) {
    if (on_secure_desktop()) {
      lstrcpyW(name, secure_desktop_name(bytes));
    } else {
      lstrcpyW(name, kDefault);
      if (take_fault("secure-desktop-after-check")) keep("secure-desktop", true);
    }
    if (needed) *needed = (lstrlenW(name) + 1) * sizeof(wchar_t);
  }
  return TRUE;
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

// Whether an instance of the pipe exists, listening or not.
bool pipe_exists(const wchar_t* name) {
  return WaitNamedPipeW(name, 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string narrow = wide_to_utf8(text);
  LocalFree(text);
  return narrow;
}

// This process's user as Windows would name it.
std::string own_user_sid() {
  if (runs_as_local_system()) return "S-1-5-18";
  BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD size = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, buffer, sizeof buffer, &size))
    return {};
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// CreateNamedPipe: "If lpSecurityAttributes is NULL, the named pipe gets a default security
// descriptor ... The ACLs in the default security descriptor for a named pipe grant full control
// to the LocalSystem account, administrators, and the creator owner. They also grant read access
// to members of the Everyone group and the anonymous account." Kept in "pipe-security" as
// {name: {"dacl", "owner", "level", "mask"}} for every process of the PC.
void keep_pipe_security(const std::string& name, const SECURITY_ATTRIBUTES* security) {
  const void* descriptor = security ? security->lpSecurityDescriptor : nullptr;
  const std::string creator = own_user_sid();
  Json kept = {
      {"owner", creator},
      {"dacl", "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + creator + ")(A;;FR;;;WD)(A;;FR;;;AN)"},
      {"level", 0},
      {"mask", 0}};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* list = nullptr;
  PSID owner = nullptr;
  auto* given = const_cast<void*>(descriptor);
  if (given && GetSecurityDescriptorOwner(given, &owner, &defaulted) && owner)
    kept["owner"] = sid_text(owner);
  if (given && GetSecurityDescriptorDacl(given, &present, &list, &defaulted) && present) {
    wchar_t* text = nullptr;
    kept["dacl"] = nullptr;
    if (list && ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    given, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      kept["dacl"] = wide_to_utf8(text);
      LocalFree(text);
    }
  }
  if (given && GetSecurityDescriptorSacl(given, &present, &list, &defaulted) && present && list) {
    for (DWORD index = 0; index < list->AceCount; ++index) {
      void* ace = nullptr;
      if (!GetAce(list, index, &ace)) continue;
      const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
      if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
      const PSID sid = const_cast<DWORD*>(&label->SidStart);
      kept["level"] = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
      kept["mask"] = label->Mask;
    }
  }
  Json pipes = setting("pipe-security", Json::object());
  if (pipes.value(name, Json()) == kept) return;
  pipes[name] = kept;
  keep("pipe-security", pipes);
}

// Files' generic rights as a pipe maps them.
DWORD mapped(DWORD access) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&access, &mapping);
  return access;
}

// The SIDs in this process's token that a pipe's DACL may name; a client's may be another user's.
std::vector<std::string> caller_sids(bool client) {
  std::string user = own_user_sid();
  if (client && setting("pipe-caller", Json::object()).value("user", "same") == "other") {
    // Another account of the same domain, as in its token (TokenUser above).
    const std::size_t last = user.rfind('-');
    user = user.substr(0, last + 1) + std::to_string(std::stoul(user.substr(last + 1)) + 1);
  }
  std::vector<std::string> sids{user, "S-1-1-0", "S-1-5-11"};
  if (runs_as_local_system()) {
    sids.push_back("S-1-5-32-544");
  } else {
    sids.insert(sids.end(), {"S-1-5-4", "S-1-5-32-545"});
    // An administrator's Administrators group counts only in an elevated token.
    if (own_level() >= SECURITY_MANDATORY_HIGH_RID) sids.push_back("S-1-5-32-544");
  }
  return sids;
}

// Whether Windows refuses this process the pipe with that access: a label above it that forbids
// the access, or a DACL that does not grant all of it. A client may be whoever the scenario says.
bool pipe_refuses(const std::string& name, DWORD access, bool client = true) {
  const Json pipes = setting("pipe-security", Json::object());
  if (!pipes.contains(name)) return false;
  const Json& pipe = pipes[name];
  const DWORD level =
      client ? setting("pipe-caller", Json::object()).value("integrity", own_level()) : own_level();
  const DWORD wanted = mapped(access) & ~ACCESS_SYSTEM_SECURITY;
  if (level < pipe["level"].get<DWORD>() && label_refuses(pipe["mask"], access)) return true;
  if (pipe["dacl"].is_null() || (access & MAXIMUM_ALLOWED)) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          utf8_to_wide(pipe["dacl"]).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const std::vector<std::string> sids = caller_sids(client);
  DWORD granted = Json(sids.front()) == pipe["owner"] ? READ_CONTROL | WRITE_DAC : 0;
  DWORD denied = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* list = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  for (DWORD index = 0; list && index < list->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(list, index, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    const std::string sid = sid_text(const_cast<DWORD*>(&entry->SidStart));
    if (std::ranges::find(sids, sid) == sids.end()) continue;
    // Windows decides each right by the first entry that names it.
    const DWORD rights = mapped(entry->Mask) & ~(granted | denied);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      granted |= rights;
    } else {
      denied |= rights;
    }
  }
  LocalFree(descriptor);
  return (wanted & ~granted) != 0;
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
  // "If you attempt to create multiple instances of a pipe with this flag, creation of the first
  // instance succeeds, but creation of the next instance fails with ERROR_ACCESS_DENIED."
  const bool exists = name && pipe_exists(name);
  if (exists && (open & FILE_FLAG_FIRST_PIPE_INSTANCE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // "To create an instance of a named pipe by using CreateNamedPipe, the user must have
  // FILE_CREATE_PIPE_INSTANCE access to the named pipe object."
  if (exists && pipe_refuses(lower_narrow(name), FILE_CREATE_PIPE_INSTANCE, false)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE pipe = CreateNamedPipeW(name, open, mode, instances, out, in, timeout,
                                       system ? &attributes : security);
  // The first instance gives the pipe its security; later ones share it.
  if (pipe != INVALID_HANDLE_VALUE && name && !exists)
    keep_pipe_security(lower_narrow(name), system ? &attributes : security);
  return pipe;
}

decltype(&CreateFileW) earlierCreateFile = nullptr;

// Windows checks a pipe's label and DACL when a client opens it; Wine does neither.
HANDLE WINAPI create_file(const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE model) {
  if (path && lower_narrow(path).starts_with(R"(\\.\pipe\)") &&
      pipe_refuses(lower_narrow(path), access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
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
  const std::optional<TokenIdentity> identity = identity_of(token);
  const bool system = !identity && runs_as_local_system();
  // Suspended until it is known where it lives and at which level it runs, so that it never sees
  // otherwise.
  const BOOL created = CreateProcessAsUserW(token, application, commandLine, processSecurity,
                                            threadSecurity, inherit, flags | CREATE_SUSPENDED,
                                            environment, folder, startup, process);
  if (asked) startup->lpDesktop = asked;
  if (!created) return FALSE;
  place_process(process->hProcess,
                token_session(token).value_or(session_of_process(GetCurrentProcessId())), !system);
  record_level(process->hProcess, identity ? identity->integrity : own_level());
  if (system) {
    mark_started_as_local_system(process->dwProcessId);
    if (asked && lstrcmpiW(asked, L"winsta0\\Winlogon") == 0) {
      report("winlogon-process", {{"process", process->dwProcessId}});
    }
  }
  if (!(flags & CREATE_SUSPENDED)) ResumeThread(process->hThread);
  return TRUE;
}

// A child started with CreateProcessW gets a copy of its parent's token, and with it its level.
// Only a parent whose own level was chosen passes it on; the others are the user's programs.
BOOL WINAPI create_process(const wchar_t* application, wchar_t* commandLine,
                           SECURITY_ATTRIBUTES* processSecurity,
                           SECURITY_ATTRIBUTES* threadSecurity, BOOL inherit, DWORD flags,
                           void* environment, const wchar_t* folder, STARTUPINFOW* startup,
                           PROCESS_INFORMATION* process) {
  const bool chosen = recorded_level(GetCurrentProcessId(), GetCurrentProcess()).has_value() ||
                      is_service_process();
  const BOOL created = CreateProcessW(application, commandLine, processSecurity, threadSecurity,
                                      inherit, flags | (chosen ? CREATE_SUSPENDED : 0), environment,
                                      folder, startup, process);
  if (!created || !chosen) return created;
  record_level(process->hProcess, own_level());
  if (!(flags & CREATE_SUSPENDED)) ResumeThread(process->hThread);
  return TRUE;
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
  replace_import("ConnectNamedPipe", connect_named_pipe);
  replace_import("ReadFile", read_file);
  replace_import("GetOverlappedResult", get_overlapped_result);
  replace_import("OpenThreadToken", open_thread_token);
  replace_import("RevertToSelf", revert_to_self);
  replace_import("GetNamedPipeClientSessionId", pipe_client_session);
  replace_import("ProcessIdToSessionId", process_session);
  replace_import("CloseHandle", close_handle);
  replace_import("CreateProcessAsUserW", create_process_as_user);
  replace_import("CreateProcessW", create_process);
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

unsigned long process_integrity_level() { return own_level(); }

bool dacl_grants(const std::string& dacl, unsigned long access) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          utf8_to_wide(dacl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return true;
  }
  const std::vector<std::string> sids = caller_sids(false);
  DWORD granted = 0;
  DWORD denied = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* list = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  for (DWORD index = 0; present && list && index < list->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(list, index, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An entry only for what the folder will hold says nothing about the folder.
    if ((header->AceFlags & INHERIT_ONLY_ACE) ||
        (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)) {
      continue;
    }
    const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (std::ranges::find(sids, sid_text(const_cast<DWORD*>(&entry->SidStart))) == sids.end())
      continue;
    const DWORD rights = mapped(entry->Mask) & ~(granted | denied);
    (header->AceType == ACCESS_ALLOWED_ACE_TYPE ? granted : denied) |= rights;
  }
  LocalFree(descriptor);
  // No DACL at all grants everything.
  return !present || !list ? true : (mapped(access) & ~granted) == 0;
}

}  // namespace stand_in
