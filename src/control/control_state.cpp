#include "control/control_state.h"

#include <sddl.h>
#include <wtsapi32.h>

#include "base/registry.h"
#include "base/unicode.h"
#include "ipc/relay_store.h"

namespace pelmar::control {
namespace {

constexpr DWORD kMaxTokenUserBytes = 4096;
constexpr DWORD kMaxLabelBytes = 1024;
constexpr DWORD kModulePathChars = 32768;

std::vector<std::uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                            DWORD maxBytes) {
  DWORD bytes = 0;
  GetTokenInformation(token, kind, nullptr, 0, &bytes);
  if (bytes == 0 || bytes > maxBytes) return {};
  std::vector<std::uint8_t> buffer(bytes);
  if (!GetTokenInformation(token, kind, buffer.data(), bytes, &bytes)) return {};
  return buffer;
}

}  // namespace

void SessionHost::close() {
  process.reset();
  quit.reset();
  show.reset();
  resumed.reset();
}

ControlState& control_state() {
  static ControlState state;
  return state;
}

LogoffQueue& LogoffQueue::instance() {
  static LogoffQueue queue;
  return queue;
}

void LogoffQueue::add(std::uint32_t session) {
  const std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

std::vector<std::uint32_t> LogoffQueue::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(sessions_, {});
}

ServiceEvents& service_events() {
  static ServiceEvents events;
  return events;
}

bool stop_requested() {
  const HANDLE stop = service_events().stop;
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

std::vector<std::uint8_t> token_user(HANDLE token) {
  return token_information(token, TokenUser, kMaxTokenUserBytes);
}

std::uint32_t token_integrity_rid(HANDLE token) {
  const std::vector<std::uint8_t> label =
      token_information(token, TokenIntegrityLevel, kMaxLabelBytes);
  if (label.empty()) return 0;
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  if (!sid || !IsValidSid(sid)) return 0;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return count == 0 ? 0 : *GetSidSubAuthority(sid, count - 1);
}

bool runs_as_local_system() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  const std::vector<std::uint8_t> user = token_user(token.get());
  return !user.empty() && IsWellKnownSid(user_sid_of(user), WinLocalSystemSid);
}

bool session_has_user(std::uint32_t session) {
  if (session == 0 || session == kNoSession) return false;
  Handle token;
  return WTSQueryUserToken(session, token.put()) != FALSE;
}

bool relay_owner_enabled(PSID sid) {
  const Registry relay = Registry::machine64(kRelayKey);
  return relay.readDword(L"Enabled").valueOr(0) == 1 && is_relay_owner(sid);
}

std::wstring module_path() {
  std::wstring path(kModulePathChars, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kModulePathChars);
  if (length == 0 || length >= kModulePathChars) return {};
  path.resize(length);
  return path;
}

std::wstring folder_of(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

Handle pipe_client_token(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return {};
  Handle token;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
  if (!RevertToSelf()) ExitProcess(kRevertFailedExitCode);
  return opened ? std::move(token) : Handle();
}

std::uint64_t seconds_since_1601() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return ((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10'000'000;
}

std::uint64_t tick() { return GetTickCount64(); }

}  // namespace pelmar::control
