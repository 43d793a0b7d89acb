#include "control/service.h"

#include <windows.h>

#include <wtsapi32.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "control/companions.h"
#include "control/control_state.h"
#include "control/control_update.h"
#include "control/host_control_server.h"
#include "control/relaunch.h"

namespace pelmar::control {
namespace {

constexpr DWORD kPendingWaitHintMs = 5000;
constexpr DWORD kPassMs = 2000;
constexpr std::uint64_t kHostQuitPatienceMs = 120000;
constexpr DWORD kHostQuitPollMs = 500;
constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

SERVICE_STATUS_HANDLE statusHandle = nullptr;

void report_service_status(DWORD state, DWORD exitCode) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? kAcceptedControls : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : kPendingWaitHintMs;
  SetServiceStatus(statusHandle, &status);
}

// The service control handler's shape that also takes event types and their data.
using HandlerEx = DWORD WINAPI(DWORD control, DWORD eventType, void* eventData, void* context);
HandlerEx service_control_handler;

DWORD WINAPI service_control_handler(DWORD control, DWORD eventType, void* eventData, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report_service_status(SERVICE_STOP_PENDING, NO_ERROR);
      SetEvent(service_events().stop);
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (eventType == WTS_SESSION_LOGOFF && eventData)
        LogoffQueue::instance().add(
            static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
      SetEvent(service_events().wake);
      break;
    default:
      break;
  }
  return NO_ERROR;
}

void supervise() {
  ServiceEvents& events = service_events();
  ControlState& state = control_state();
  Companions companions;
  for (;;) {
    {
      const std::lock_guard lock(state.mutex);
      reap_service_hosts(state);
      if (!state.updateInProgress && !state.relaunchList.entries.empty() && !stop_requested() &&
          relaunch_tick(state.relaunchList, seconds_since_1601(), tick(), state)) {
        save_relaunch_list(state.relaunchList);
      }
    }
    const std::uint32_t console = WTSGetActiveConsoleSessionId();
    companions.step(console, session_has_user(console));

    std::vector<HANDLE> watched{events.stop, events.wake};
    std::ranges::copy(companions.processes(), std::back_inserter(watched));
    const DWORD woken =
        WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE, kPassMs);
    if (woken == WAIT_OBJECT_0) {
      companions.stopAll();
      report_service_status(SERVICE_STOPPED, NO_ERROR);
      return;
    }
    if (woken == WAIT_OBJECT_0 + 1) {
      ResetEvent(events.wake);
      companions.wake();
    }
  }
}

// Asks every host to quit and waits up to two minutes for them; false when one is still busy.
bool quit_hosts_for_update() {
  ControlState& state = control_state();
  {
    const std::lock_guard lock(state.mutex);
    state.updateInProgress = true;
    reap_service_hosts(state);
    for (const SessionHost& host : state.hosts) SetEvent(host.quit.get());
  }
  const std::uint64_t start = tick();
  for (;;) {
    {
      const std::lock_guard lock(state.mutex);
      reap_service_hosts(state);
      if (state.hosts.empty()) return save_relaunch_list(state.relaunchList);
      if (tick() - start >= kHostQuitPatienceMs) {
        for (const SessionHost& host : state.hosts) ResetEvent(host.quit.get());
        return false;
      }
    }
    Sleep(kHostQuitPollMs);
  }
}

// Brings back what the update sent away.
void finish_update() {
  ControlState& state = control_state();
  const std::lock_guard lock(state.mutex);
  if (stop_requested()) return;
  reap_service_hosts(state);
  state.updateInProgress = false;
  state.updateModes.clear();
  if (!state.relaunchList.entries.empty() && !stop_requested() &&
      relaunch_tick(state.relaunchList, seconds_since_1601(), tick(), state)) {
    save_relaunch_list(state.relaunchList);
  }
}

}  // namespace

void WINAPI service_main(DWORD, wchar_t**) {
  ServiceEvents& events = service_events();
  events.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  events.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  statusHandle = RegisterServiceCtrlHandlerExW(kServiceName, service_control_handler, nullptr);
  if (!statusHandle || !events.stop || !events.wake) return;
  report_service_status(SERVICE_RUNNING, NO_ERROR);
  events.updateWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    ControlState& state = control_state();
    const std::lock_guard lock(state.mutex);
    load_relaunch_list(state);
  }
  try {
    std::thread(host_control_server).detach();
  } catch (const std::system_error&) {
    // Without the pipe no host is started on request; the hosts already known, the relaunches
    // and the desktop agent are still looked after.
  }
  const std::wstring folder = folder_of(module_path());
  if (!folder.empty() && events.updateWake) {
    control_update::Hooks hooks{.beforeInstall = quit_hosts_for_update,
                                .afterCheck = finish_update};
    try {
      std::thread(control_update::update_worker, folder, events.stop, events.updateWake,
                  std::move(hooks))
          .detach();
      events.updateClient = true;
    } catch (const std::system_error&) {
      // Without its thread no update is accepted; the rest of the service works on.
    }
  }
  supervise();
}

}  // namespace pelmar::control
