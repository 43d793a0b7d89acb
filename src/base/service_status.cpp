#include "base/service_status.h"

#include <system_error>

namespace pelmar {

void ServiceStatusReporter::report(DWORD state, DWORD exitCode) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? controlsAccepted_ : 0;
  status.dwWin32ExitCode = exitCode;
  checkPoint_ = 0;
  SetServiceStatus(handle_, &status);
}

void ServiceStatusReporter::reportPending(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwCheckPoint = ++checkPoint_;
  status.dwWaitHint = kWaitHintMs;
  SetServiceStatus(handle_, &status);
}

StopProgress::StopProgress(ServiceStatusReporter& reporter, HANDLE stop)
    : finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!finished_ || !stop) return;
  try {
    thread_ = std::thread([this, &reporter, stop] {
      const HANDLE waits[] = {finished_, stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      while (WaitForSingleObject(finished_, kIntervalMs) == WAIT_TIMEOUT)
        reporter.reportPending(SERVICE_STOP_PENDING);
    });
  } catch (const std::system_error&) {
    // The stop is reported once only; a stop that outlasts its hint may be taken for a hang.
  }
}

StopProgress::~StopProgress() {
  if (finished_) SetEvent(finished_);
  if (thread_.joinable()) thread_.join();
  if (finished_) CloseHandle(finished_);
}

}  // namespace pelmar
