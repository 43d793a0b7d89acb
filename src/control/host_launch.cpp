#include "control/host_launch.h"

#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "base/paths.h"

namespace pelmar::control {
namespace {

const wchar_t* mode_word(HostLaunchMode mode) {
  switch (mode) {
    case HostLaunchMode::background:
      return L"background";
    case HostLaunchMode::resume:
      return L"resume";
    default:
      return L"show";
  }
}

std::uint64_t handle_value(const Handle& handle) {
  return reinterpret_cast<std::uintptr_t>(handle.get());
}

Handle inheritable_event(bool manualReset) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  return Handle(CreateEventW(&security, manualReset, FALSE, nullptr));
}

bool raise_to_high(HANDLE token) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID label = nullptr;
  if (!AllocateAndInitializeSid(&authority, 1, kHighIntegrity, 0, 0, 0, 0, 0, 0, 0, &label))
    return false;
  TOKEN_MANDATORY_LABEL mandatory{{label, SE_GROUP_INTEGRITY}};
  const BOOL set = SetTokenInformation(token, TokenIntegrityLevel, &mandatory,
                                       sizeof mandatory + GetLengthSid(label));
  FreeSid(label);
  return set && token_integrity_rid(token) == kHighIntegrity;
}

}  // namespace

InheritedHandles::InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T bytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
  if (bytes == 0) return;
  storage_.resize(bytes);
  list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(list_, 1, 0, &bytes)) return;
  initialised_ = true;
  ready_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
}

InheritedHandles::~InheritedHandles() {
  if (initialised_) DeleteProcThreadAttributeList(list_);
}

std::wstring main_program_path() {
  const Path programFiles = known_folder(FOLDERID_ProgramFiles);
  if (programFiles.empty()) return {};
  return programFiles.wstring() + L"\\Pelmar\\PelmarWindows.exe";
}

bool is_plain_file(const std::wstring& path) {
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

std::wstring service_host_arguments(std::uint64_t quit, std::uint64_t show, HostLaunchMode mode,
                                    std::optional<std::uint64_t> resumed) {
  std::wstring text = L"--service-host " + std::to_wstring(quit) + L' ' + std::to_wstring(show) +
                      L' ' + mode_word(mode);
  if (resumed) text += L' ' + std::to_wstring(*resumed);
  return text;
}

std::optional<SessionHost> launch_service_host(std::uint32_t session, HostLaunchMode mode,
                                               bool wantResumed) {
  const std::wstring program = main_program_path();
  if (!is_plain_file(program)) return std::nullopt;
  Handle userToken;
  if (!WTSQueryUserToken(session, userToken.put())) return std::nullopt;
  Handle token;
  if (!DuplicateTokenEx(userToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                        TokenPrimary, token.put())) {
    return std::nullopt;
  }
  userToken.reset();

  SessionHost host{.session = session};
  if (!raise_to_high(token.get())) return std::nullopt;
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token.get(), FALSE)) return std::nullopt;
  host.quit = inheritable_event(true);
  host.show = inheritable_event(false);
  if (wantResumed) host.resumed = inheritable_event(true);
  bool started = false;
  if (host.quit && host.show && (!wantResumed || host.resumed)) {
    std::vector<HANDLE> inherited{host.quit.get(), host.show.get()};
    if (host.resumed) inherited.push_back(host.resumed.get());
    const InheritedHandles handles(std::move(inherited));
    if (handles.get()) {
      std::wstring commandLine =
          L'"' + program + L"\" " +
          service_host_arguments(
              handle_value(host.quit), handle_value(host.show), mode,
              host.resumed ? std::optional(handle_value(host.resumed)) : std::nullopt);
      host.process = start_with_handles(token.get(), program, std::move(commandLine),
                                        L"winsta0\\default", handles, 0, environment);
      started = static_cast<bool>(host.process);
    }
  }
  DestroyEnvironmentBlock(environment);
  if (!started) {
    host.close();
    return std::nullopt;
  }
  return host;
}

Handle start_with_handles(HANDLE token, const std::wstring& program, std::wstring commandLine,
                          const wchar_t* desktop, const InheritedHandles& handles, DWORD flags,
                          void* environment) {
  std::wstring desktopName = desktop;
  const std::wstring folder = folder_of(program);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.lpDesktop = desktopName.data();
  startup.lpAttributeList = handles.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                            environment, folder.c_str(), &startup.StartupInfo, &process)) {
    return {};
  }
  CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

bool start_session_host(ControlState& state, std::uint32_t session, HostLaunchMode mode) {
  std::optional<SessionHost> host =
      launch_service_host(session, mode, state.relaunchList.entries.contains(session));
  if (!host) return false;
  state.hosts.push_back(std::move(*host));
  return true;
}

}  // namespace pelmar::control
