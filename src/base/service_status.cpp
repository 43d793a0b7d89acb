#include "base/service_status.h"

#include <algorithm>

namespace pelmar {
namespace {

// What a step may overrun its own bound by before the manager hears of its end.
constexpr std::chrono::milliseconds kStepSlack{1000};

}  // namespace

void ServiceStatusReporter::report(DWORD state, DWORD exitCode) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? controlsAccepted_ : 0;
  status.dwWin32ExitCode = exitCode;
  checkPoint_ = 0;
  SetServiceStatus(handle_, &status);
}

void ServiceStatusReporter::reportPending(DWORD state) { reportPending(state, kWaitHintMs); }

void ServiceStatusReporter::reportStep(DWORD state, std::chrono::milliseconds nextStep) {
  const auto hint = static_cast<DWORD>((nextStep + kStepSlack).count());
  reportPending(state, std::max(kWaitHintMs, hint));
}

void ServiceStatusReporter::reportPending(DWORD state, DWORD waitHintMs) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwCheckPoint = ++checkPoint_;
  status.dwWaitHint = waitHintMs;
  SetServiceStatus(handle_, &status);
}

}  // namespace pelmar
