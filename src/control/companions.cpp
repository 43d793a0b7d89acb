#include "control/companions.h"

#include <wtsapi32.h>

#include <algorithm>

#include "base/registry.h"
#include "control/control_state.h"
#include "control/host_launch.h"
#include "ipc/machine_account.h"
#include "ipc/relay_store.h"

namespace pelmar::control {
namespace {

constexpr std::uint64_t kShortLifeMs = 60000;
constexpr std::uint32_t kMaxFailures = 6;
constexpr std::uint64_t kLogonScreenRetryMs = 10000;
constexpr std::chrono::milliseconds kQuitPatience{5000};
constexpr std::chrono::milliseconds kTerminateWait{3000};

DWORD as_wait(std::chrono::milliseconds time) { return static_cast<DWORD>(time.count()); }

void tell(const StopStep& stepDone, std::chrono::milliseconds nextStep) {
  if (stepDone) stepDone(nextStep);
}

std::uint64_t delay(const SlotTiming& timing, Backoff backoff) {
  return std::min(backoff.baseMs << timing.failures, backoff.capMs);
}

bool has_ended(const Handle& process) {
  return WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT;
}

// A copy of this process's LocalSystem token that lives in the given session.
Handle system_token_for(std::uint32_t session) {
  Handle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, own.put())) return {};
  Handle token;
  if (!DuplicateTokenEx(own.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                        token.put())) {
    return {};
  }
  DWORD id = session;
  if (!SetTokenInformation(token.get(), TokenSessionId, &id, sizeof id)) return {};
  return token;
}

}  // namespace

void note_ended(SlotTiming& timing, std::uint64_t now, Backoff backoff) {
  const bool shortLived = now - timing.lastLaunch <= kShortLifeMs;
  timing.failures = shortLived ? std::min(timing.failures + 1, kMaxFailures) : 1;
  timing.nextLaunch = now + delay(timing, backoff);
}

void note_failed_start(SlotTiming& timing, std::uint64_t now, Backoff backoff) {
  timing.failures = std::min(timing.failures + 1, kMaxFailures);
  timing.nextLaunch = now + delay(timing, backoff);
}

bool logon_screen_host_wanted(std::uint32_t session) {
  if (session == 0 || session == kNoSession || session_has_user(session)) return false;
  if (GetSystemMetrics(SM_CLEANBOOT) != 0) return false;
  if (Registry::machine64(kRelayKey).readDword(L"Enabled").valueOr(0) != 1) return false;
  const std::wstring owner = read_relay_value(L"OwnerSid");
  if (owner.empty()) return false;
  const Path account = machine_account_path(owner, CreateFolder::no);
  return !account.empty() &&
         GetFileAttributesW(account.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring logon_screen_arguments(std::uint64_t quit) {
  return L"--logon-screen " + std::to_wstring(quit);
}

std::optional<LogonScreenHost> launch_logon_screen_host(std::uint32_t session) {
  const std::wstring program = main_program_path();
  if (!is_plain_file(program)) return std::nullopt;
  const Handle token = system_token_for(session);
  if (!token) return std::nullopt;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  LogonScreenHost host{.quit = Handle(CreateEventW(&inheritable, TRUE, FALSE, nullptr)),
                       .session = session};
  if (!host.quit) return std::nullopt;
  const InheritedHandles handles({host.quit.get()});
  if (!handles.get()) return std::nullopt;
  std::wstring commandLine =
      L'"' + program + L"\" " +
      logon_screen_arguments(reinterpret_cast<std::uintptr_t>(host.quit.get()));
  host.process = start_with_handles(token.get(), program, std::move(commandLine),
                                    L"winsta0\\Winlogon", handles, CREATE_NO_WINDOW, nullptr);
  if (!host.process) return std::nullopt;
  return host;
}

void stop_logon_screen_host(LogonScreenHost& host, const StopStep& stepDone) {
  SetEvent(host.quit.get());
  tell(stepDone, kQuitPatience);
  if (WaitForSingleObject(host.process.get(), as_wait(kQuitPatience)) == WAIT_TIMEOUT) {
    TerminateProcess(host.process.get(), 1);
    tell(stepDone, kTerminateWait);
    WaitForSingleObject(host.process.get(), as_wait(kTerminateWait));
  }
  host.process.reset();
  host.quit.reset();
}

Handle launch_desktop_agent(std::uint32_t session) {
  const Handle token = system_token_for(session);
  if (!token) return {};
  const std::wstring program = module_path();
  if (program.empty()) return {};
  std::wstring commandLine = L'"' + program + L"\" --agent " + std::to_wstring(session);
  std::wstring desktop = L"winsta0\\default";
  const std::wstring folder = folder_of(program);
  STARTUPINFOW startup{.cb = sizeof startup};
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(token.get(), program.c_str(), commandLine.data(), nullptr, nullptr,
                            FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                            folder.c_str(), &startup, &process)) {
    return {};
  }
  CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

void Companions::step(std::uint32_t console, bool hasUser) {
  stepLogonScreen(console, logon_screen_host_wanted(console), tick());
  stepAgent(console, hasUser, tick());
}

void Companions::stepLogonScreen(std::uint32_t console, bool wanted, std::uint64_t now) {
  if (logonScreen_) {
    if (wanted && logonScreen_->session == console) {
      if (!has_ended(logonScreen_->process)) return;
      logonScreen_.reset();
      note_ended(logonTiming_, now, kLogonScreenBackoff);
    } else {
      stop_logon_screen_host(*logonScreen_);
      logonScreen_.reset();
      if (!wanted) return;
    }
  } else if (!wanted) {
    return;
  }
  if (now < logonTiming_.nextLaunch) return;
  logonScreen_ = launch_logon_screen_host(console);
  logonTiming_.lastLaunch = now;
  if (!logonScreen_) logonTiming_.nextLaunch = now + kLogonScreenRetryMs;
}

void Companions::endAgent(const StopStep& stepDone) {
  TerminateProcess(agent_.get(), 0);
  tell(stepDone, kTerminateWait);
  WaitForSingleObject(agent_.get(), as_wait(kTerminateWait));
  agent_.reset();
}

void Companions::stepAgent(std::uint32_t console, bool hasUser, std::uint64_t now) {
  if (agent_) {
    if (hasUser && agentSession_ == console) {
      if (!has_ended(agent_)) return;
      agent_.reset();
      note_ended(agentTiming_, now, kAgentBackoff);
    } else {
      endAgent();
      if (!hasUser) return;
    }
  } else if (!hasUser) {
    return;
  }
  if (now < agentTiming_.nextLaunch) return;
  agent_ = launch_desktop_agent(console);
  agentSession_ = console;
  agentTiming_.lastLaunch = now;
  if (!agent_) note_failed_start(agentTiming_, now, kAgentBackoff);
}

std::vector<HANDLE> Companions::processes() const {
  std::vector<HANDLE> watched;
  if (agent_) watched.push_back(agent_.get());
  if (logonScreen_) watched.push_back(logonScreen_->process.get());
  return watched;
}

void Companions::wake() {
  logonTiming_.nextLaunch = 0;
  agentTiming_.nextLaunch = 0;
}

void Companions::stopAll(const StopStep& stepDone) {
  if (logonScreen_) {
    stop_logon_screen_host(*logonScreen_, stepDone);
    logonScreen_.reset();
  }
  if (agent_) endAgent(stepDone);
}

}  // namespace pelmar::control
