#include "control/service.h"

#include <windows.h>

#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "base/service_status.h"
#include "control/companions.h"
#include "control/control_state.h"
#include "control/control_update.h"
#include "control/host_control_server.h"
#include "control/relaunch.h"

namespace pelmar::control {
namespace {

constexpr DWORD kPassMs = 2000;
constexpr std::uint64_t kHostQuitPatienceMs = 120000;
constexpr DWORD kHostQuitPollMs = 500;
constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

ServiceStatusReporter& status_reporter() {
  // Lives as long as the process: the control manager may call the handler until it ends.
  static ServiceStatusReporter reporter(kAcceptedControls);
  return reporter;
}

// The service control handler's shape that also takes event types and their data.
using HandlerEx = DWORD WINAPI(DWORD control, DWORD eventType, void* eventData, void* context);
HandlerEx service_control_handler;

// Takes no lock but the logoff queue's, so that the manager's thread never waits for the loop.
DWORD WINAPI service_control_handler(DWORD control, DWORD eventType, void* eventData, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      status_reporter().reportPending(SERVICE_STOP_PENDING);
      SetEvent(service_events().stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (eventType == WTS_SESSION_LOGOFF && eventData)
        LogoffQueue::instance().add(
            static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
      SetEvent(service_events().wake);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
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
      // The logon-screen instance may take 5 s to leave and 3 more to be ended, the agent 3. The
      // check point rises here, as each of those steps ends: a step that hangs shows as one.
      companions.stopAll([](std::chrono::milliseconds nextStep) {
        status_reporter().reportStep(SERVICE_STOP_PENDING, nextStep);
      });
      status_reporter().report(SERVICE_STOPPED);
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
  DWORD failure = events.stop ? NO_ERROR : GetLastError();
  events.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!events.wake && failure == NO_ERROR) failure = GetLastError();
  // A failure always stops the start, also one that left no error code behind.
  if ((!events.stop || !events.wake) && failure == NO_ERROR) failure = ERROR_OUTOFMEMORY;
  status_reporter().attach(
      RegisterServiceCtrlHandlerExW(kServiceName, service_control_handler, nullptr));
  if (!status_reporter().attached()) return;
  if (failure != NO_ERROR) {
    // Once the handler is registered the manager waits for a state; without one it would wait
    // for a start that never comes.
    status_reporter().report(SERVICE_STOPPED, failure);
    return;
  }
  status_reporter().report(SERVICE_RUNNING);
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
