// The service control manager's side of a service: what it expects of the status reports and of
// the control handler.
// Faults: "service-start-event": the next CreateEventW inside a ServiceMain fails with
// ERROR_NOT_ENOUGH_MEMORY. Events: "service-status" {state, checkPoint, waitHint, exitCode,
// thread}, "service-control" {control, result}.
//
// Wine's manager takes any report. Windows documents more (SERVICE_STATUS): "dwWaitHint: ...
// Before the specified amount of time has elapsed, the service should make its next call to the
// SetServiceStatus function with either an incremented dwCheckPoint value or a change in
// dwCurrentState. If the amount of time specified by dwWaitHint passes, and dwCheckPoint has not
// been incremented or dwCurrentState has not changed, the service control manager or service
// control program can assume that an error has occurred"; dwCheckPoint "should be zero when the
// service does not have a start, stop, pause, or continue operation pending". Here a hint that
// passes without progress, a check point that does not rise, a check point outside a pending
// state, and a ServiceMain that returns while the manager still waits for its start fail the
// scenario. SetServiceStatus: "A common bug is for the service to have the main thread perform
// the initialization while a separate thread continues to call SetServiceStatus to prevent the
// service control manager from marking it as hung". Windows takes a report from any thread, and a
// worker that does a step of the work may report it, so nothing here is refused for its thread;
// each report says which thread made it ("thread": "main" for ServiceMain's, "handler" inside the
// control handler, else "other"), so that a scenario can ask where a stop's progress came from.
// HandlerEx: "If your service does not handle the control, return
// ERROR_CALL_NOT_IMPLEMENTED. However, your service should return NO_ERROR for
// SERVICE_CONTROL_INTERROGATE even if your service does not handle it"; each answer is reported.
#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr DWORD kWatchMs = 100;

bool is_pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

// What the service last told the manager. Guarded by its mutex.
struct LastReport {
  std::mutex mutex;
  bool registered = false;
  bool reported = false;
  SERVICE_STATUS status{};
  ULONGLONG at = 0;
  bool lapsed = false;
  bool watching = false;
};

LastReport& last() {
  static LastReport* report = new LastReport();
  return *report;
}

// Watches a pending state: the manager gives up on it once its hint has passed.
void watch_pending() {
  for (;;) {
    Sleep(kWatchMs);
    LastReport& report = last();
    const std::lock_guard lock(report.mutex);
    if (!is_pending(report.status.dwCurrentState)) {
      report.watching = false;
      return;
    }
    if (!report.lapsed && GetTickCount64() - report.at > report.status.dwWaitHint) {
      report.lapsed = true;
      report_violation("A pending service state outlived its wait hint of " +
                       std::to_string(report.status.dwWaitHint) + " ms without progress");
    }
  }
}

// Where a report comes from.
thread_local bool inServiceMain = false;
thread_local bool inHandler = false;
LPSERVICE_MAIN_FUNCTIONW serviceMain = nullptr;

BOOL WINAPI set_service_status(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (!status) return SetServiceStatus(handle, status);
  report("service-status", {{"state", status->dwCurrentState},
                            {"checkPoint", status->dwCheckPoint},
                            {"waitHint", status->dwWaitHint},
                            {"exitCode", status->dwWin32ExitCode},
                            {"thread", inHandler       ? "handler"
                                       : inServiceMain ? "main"
                                                       : "other"}});
  LastReport& report = last();
  {
    const std::lock_guard lock(report.mutex);
    const ULONGLONG now = GetTickCount64();
    const SERVICE_STATUS& before = report.status;
    if (report.reported && is_pending(before.dwCurrentState) && !report.lapsed &&
        now - report.at > before.dwWaitHint) {
      report_violation("The next service report came after the wait hint of " +
                       std::to_string(before.dwWaitHint) + " ms had passed");
    }
    if (report.reported && is_pending(status->dwCurrentState) &&
        status->dwCurrentState == before.dwCurrentState &&
        status->dwCheckPoint <= before.dwCheckPoint) {
      report_violation("A pending service report without a higher check point");
    }
    if (!is_pending(status->dwCurrentState) && status->dwCheckPoint != 0)
      report_violation("A check point outside a pending service state");
    report.status = *status;
    report.at = now;
    report.reported = true;
    report.lapsed = false;
    if (is_pending(status->dwCurrentState) && !report.watching) {
      report.watching = true;
      std::thread(watch_pending).detach();
    }
  }
  return SetServiceStatus(handle, status);
}

LPHANDLER_FUNCTION_EX serviceHandler = nullptr;

DWORD WINAPI handle_control(DWORD control, DWORD type, void* data, void* context) {
  inHandler = true;
  const DWORD result = serviceHandler(control, type, data, context);
  inHandler = false;
  report("service-control", {{"control", control}, {"result", result}});
  if (control == SERVICE_CONTROL_INTERROGATE && result != NO_ERROR)
    report_violation("SERVICE_CONTROL_INTERROGATE answered with an error");
  return result;
}

// Another facility's replacement, which registers with Wine in turn.
decltype(&RegisterServiceCtrlHandlerExW) earlierRegister = nullptr;

SERVICE_STATUS_HANDLE WINAPI register_handler(const wchar_t* name, LPHANDLER_FUNCTION_EX handler,
                                              void* context) {
  serviceHandler = handler;
  const SERVICE_STATUS_HANDLE handle =
      (earlierRegister ? earlierRegister : RegisterServiceCtrlHandlerExW)(
          name, handler ? handle_control : nullptr, context);
  if (handle) {
    const std::lock_guard lock(last().mutex);
    last().registered = true;
  }
  return handle;
}

// The manager waits for a registered service to leave the start until it reports a state.
void WINAPI run_service_main(DWORD count, wchar_t** arguments) {
  inServiceMain = true;
  serviceMain(count, arguments);
  inServiceMain = false;
  LastReport& report = last();
  const std::lock_guard lock(report.mutex);
  if (report.registered &&
      (!report.reported || report.status.dwCurrentState == SERVICE_START_PENDING)) {
    report_violation("ServiceMain returned while the manager still waited for the start");
  }
}

BOOL WINAPI start_dispatcher(const SERVICE_TABLE_ENTRYW* table) {
  // Both services of the product have one entry.
  if (!table || !table[0].lpServiceProc || table[1].lpServiceProc)
    return StartServiceCtrlDispatcherW(table);
  serviceMain = table[0].lpServiceProc;
  SERVICE_TABLE_ENTRYW wrapped[] = {{table[0].lpServiceName, run_service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(wrapped);
}

HANDLE WINAPI create_event(SECURITY_ATTRIBUTES* security, BOOL manual, BOOL initial,
                           const wchar_t* name) {
  if (inServiceMain && take_fault("service-start-event")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return CreateEventW(security, manual, initial, name);
}

void install() {
  replace_import("SetServiceStatus", set_service_status);
  earlierRegister = replace_import("RegisterServiceCtrlHandlerExW", register_handler);
  replace_import("StartServiceCtrlDispatcherW", start_dispatcher);
  replace_import("CreateEventW", create_event);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
