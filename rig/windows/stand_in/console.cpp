// Sessions that come and go, and the one that the physical console shows.
// Settings: "console-session" (1): the session attached to the console, or "detached" while one
// is being attached or detached; "session-notices" ([]): session changes that the services hear,
// each {"type": WTS_..., "session": id}, delivered once each in their order. Kept: "session-of-PID"
// {"session", "user", "since"}: where each process lives. Events "session-notice" {type, session,
// service} once the service's handler has returned.
//
// Wine has one session, 1. Here a process lives in the session of the token that
// CreateProcessAsUserW started it with (the token's TokenSessionId, which WTSQueryUserToken sets
// to the session asked for and which only LocalSystem may change), a service in session 0, and a
// program that the scenario starts in the console session of the moment it is first asked about.
// ProcessIdToSessionId, the pipe client's and server's sessions and TokenSessionId answer from
// that. Which sessions have a user is "signed-in-sessions" (session.cpp).
//
// WTSGetActiveConsoleSessionId: "If there is no session attached to the physical console, (for
// example, if the physical console session is in the process of being attached or detached),
// this function returns 0xFFFFFFFF" (learn.microsoft.com/en-us/windows/win32/api/winbase/
// nf-winbase-wtsgetactiveconsolesessionid).
// HandlerEx: SERVICE_CONTROL_SESSIONCHANGE "Notifies a service of session change events",
// lpEventData "is a pointer to a WTSSESSION_NOTIFICATION structure", and it goes only to a
// service whose status accepts SERVICE_ACCEPT_SESSIONCHANGE (learn.microsoft.com/en-us/windows/
// win32/api/winsvc/nc-winsvc-lphandler_function_ex, SERVICE_STATUS). Windows calls the handler on
// the dispatcher's thread; here a thread of the stand-in does, with the same arguments.
// A logoff "shuts down all processes running in the logon session" (ExitWindowsEx, EWX_LOGOFF):
// the scenario ends the session's user processes and sends WTS_SESSION_LOGOFF in either order.
#include "rig/windows/stand_in/console.h"

#include <tlhelp32.h>
#include <wtsapi32.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in {
namespace {

constexpr DWORD kDetached = 0xFFFFFFFF;
constexpr DWORD kWineSession = 1;
constexpr DWORD kNoticePollMs = 50;

std::mutex tokensMutex;
std::map<HANDLE, DWORD> tokenSessions;

DWORD console_session() {
  const Json console = setting("console-session", kWineSession);
  return console.is_number_unsigned() ? console.get<DWORD>() : kDetached;
}

// When the process started, so that a record left by an earlier process of the same id is not
// taken for its own.
std::optional<std::uint64_t> started_at(DWORD process) {
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL read = GetProcessTimes(handle, &created, &exited, &kernel, &user);
  CloseHandle(handle);
  if (!read) return std::nullopt;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string record_name(DWORD process) { return "session-of-" + std::to_string(process); }

bool is_service(DWORD process);

}  // namespace

DWORD session_of_process(DWORD process) {
  const auto since = started_at(process);
  const Json record = setting(record_name(process), Json::object());
  if (since && record.value("since", std::uint64_t{0}) == *since) return record["session"];
  DWORD session = is_service(process) ? 0 : console_session();
  if (session == kDetached) session = kWineSession;
  if (since) keep(record_name(process), {{"session", session}, {"user", false}, {"since", *since}});
  return session;
}

void place_process(HANDLE process, DWORD session, bool user) {
  FILETIME created{}, exited{}, kernel{}, spent{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &spent)) return;
  const std::uint64_t since = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  keep(record_name(GetProcessId(process)),
       {{"session", session}, {"user", user}, {"since", since}});
}

bool owns_console() {
  // A process stays in the session that it started in.
  static const DWORD own = session_of_process(GetCurrentProcessId());
  return console_session() == own;
}

std::optional<DWORD> token_session(HANDLE token) {
  const std::lock_guard lock(tokensMutex);
  const auto found = tokenSessions.find(token);
  if (found == tokenSessions.end()) return std::nullopt;
  return found->second;
}

void set_token_session(HANDLE token, DWORD session) {
  const std::lock_guard lock(tokensMutex);
  tokenSessions[token] = session;
}

void forget_token(HANDLE token) {
  const std::lock_guard lock(tokensMutex);
  tokenSessions.erase(token);
}

namespace {

// Whether the service manager started the process.
bool is_service(DWORD process) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == process) parent = entry.th32ParentProcessID;
  bool found = false;
  entry = {.dwSize = sizeof entry};
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == parent) found = lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
  CloseHandle(snapshot);
  return found;
}

DWORD WINAPI active_console_session() { return console_session(); }

BOOL WINAPI pipe_server_session(HANDLE pipe, ULONG* session) {
  ULONG server = 0;
  if (!session || !GetNamedPipeServerProcessId(pipe, &server)) return FALSE;
  *session = session_of_process(server);
  return TRUE;
}

using HandlerEx = DWORD(WINAPI*)(DWORD, DWORD, void*, void*);

// Whether the service's last status accepts session changes.
bool accepts_session_changes(const std::wstring& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  const SC_HANDLE service =
      manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  const bool accepts = service && QueryServiceStatus(service, &status) &&
                       (status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE) != 0;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return accepts;
}

// Tells the service of the session changes that come after it registered.
void deliver_notices(std::wstring name, HandlerEx handler, void* context) {
  std::size_t delivered = setting("session-notices", Json::array()).size();
  for (;;) {
    Sleep(kNoticePollMs);
    const Json notices = setting("session-notices", Json::array());
    for (; delivered < notices.size(); ++delivered) {
      const Json& notice = notices[delivered];
      if (!accepts_session_changes(name)) continue;
      WTSSESSION_NOTIFICATION data{.cbSize = sizeof data, .dwSessionId = notice["session"]};
      const DWORD type = notice["type"];
      handler(SERVICE_CONTROL_SESSIONCHANGE, type, &data, context);
      report(
          "session-notice",
          {{"type", type}, {"session", data.dwSessionId}, {"service", wide_to_utf8(name.c_str())}});
    }
  }
}

// Another facility's replacement, which registers with Wine in turn.
decltype(&RegisterServiceCtrlHandlerExW) earlierRegister = nullptr;

SERVICE_STATUS_HANDLE WINAPI register_handler(const wchar_t* name, HandlerEx handler,
                                              void* context) {
  const SERVICE_STATUS_HANDLE status =
      (earlierRegister ? earlierRegister : RegisterServiceCtrlHandlerExW)(name, handler, context);
  if (status && name && handler)
    std::thread(deliver_notices, std::wstring(name), handler, context).detach();
  return status;
}

void install() {
  replace_import("WTSGetActiveConsoleSessionId", active_console_session);
  replace_import("GetNamedPipeServerSessionId", pipe_server_session);
  earlierRegister = replace_import("RegisterServiceCtrlHandlerExW", register_handler);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
