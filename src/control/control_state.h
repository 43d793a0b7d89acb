#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/handles.h"
#include "ipc/host_control.h"

// What the control service keeps while it runs, and the small routines that its parts share.
namespace pelmar::control {

constexpr std::uint32_t kNoSession = 0xFFFFFFFF;
// The least integrity of a caller that the service's pipes serve.
constexpr std::uint32_t kHighIntegrity = SECURITY_MANDATORY_HIGH_RID;
// The exit code of a process that could not stop acting as a pipe's client.
constexpr int kRevertFailedExitCode = 5;
constexpr const wchar_t* kControlKey = L"SOFTWARE\\Pelmar\\Control";
constexpr const wchar_t* kRelayKey = L"SOFTWARE\\Pelmar\\LockScreenRelay";

// One service host that the service started and has not yet reaped.
struct SessionHost {
  std::uint32_t session = 0;
  Handle process;
  Handle quit;
  Handle show;
  Handle resumed;

  void close();
};

struct RelaunchEntry {
  HostLaunchMode mode = HostLaunchMode::show;
  std::uint32_t attempts = 0;
  std::uint64_t nextAttempt = 0;  // a tick
};

struct RelaunchList {
  std::map<std::uint32_t, RelaunchEntry> entries;
  // Seconds since 1601 at which the first entry of the list came; 0 while it is empty.
  std::uint64_t created = 0;
};

struct CrashWindow {
  std::uint32_t count = 0;
  std::uint64_t start = 0;  // a tick
};

// Every member is read and written with `mutex` held.
struct ControlState {
  std::mutex mutex;
  std::vector<SessionHost> hosts;
  bool updateInProgress = false;
  RelaunchList relaunchList;
  std::map<std::uint32_t, HostLaunchMode> updateModes;
  std::map<std::uint32_t, CrashWindow> crashCounts;
};

ControlState& control_state();

// The sessions that logged off since the last reap, with a mutex of its own: the control handler
// fills it without the state mutex. Lock order: the state mutex, then this one.
class LogoffQueue {
 public:
  static LogoffQueue& instance();

  void add(std::uint32_t session);
  // Empties the queue.
  std::vector<std::uint32_t> take();

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> sessions_;
};

// The process-wide events of the service; null until the service made them.
struct ServiceEvents {
  HANDLE stop = nullptr;
  HANDLE wake = nullptr;
  HANDLE updateWake = nullptr;
  // Whether an update client waits on `updateWake`; without one an update is never accepted.
  std::atomic<bool> updateClient = false;
};
ServiceEvents& service_events();
bool stop_requested();

// The token's user record, whose first member is the SID; empty on failure.
std::vector<std::uint8_t> token_user(HANDLE token);
inline PSID user_sid_of(const std::vector<std::uint8_t>& record) {
  return record.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(record.data())->User.Sid;
}
// The last sub-authority of the token's integrity label: 0x2000 Medium, 0x3000 High; 0 unknown.
std::uint32_t token_integrity_rid(HANDLE token);
bool runs_as_local_system();
// Whether a user is signed in to the session.
bool session_has_user(std::uint32_t session);

// Whether the lock-screen relay is enabled and owned by this user.
bool relay_owner_enabled(PSID sid);

std::wstring module_path();
std::wstring folder_of(const std::wstring& path);
std::uint64_t seconds_since_1601();
// The token of the client of `pipe`, taken while acting as that client; empty when it cannot be
// had. Never goes on as the caller: the process ends when it cannot revert.
Handle pipe_client_token(HANDLE pipe);
std::uint64_t tick();

}  // namespace pelmar::control
