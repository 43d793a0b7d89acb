#include "ipc/host_control.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>

#include "base/clock.h"
#include "base/handles.h"
#include "base/security.h"

namespace pelmar {
namespace {

constexpr Seconds kServiceStartLimit{15};
constexpr Seconds kPipeAppearanceLimit{3};
constexpr DWORD kRetryPauseMs = 250;
constexpr DWORD kBusyWaitMs = 1000;

// SERVICE_STOPPED also stands for a service that is not installed.
DWORD control_service_state() {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return SERVICE_STOPPED;
  const ServiceHandle service(
      OpenServiceW(manager.get(), kControlServiceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return SERVICE_STOPPED;
  return status.dwCurrentState;
}

Handle open_pipe() {
  // GENERIC_WRITE would include the right to add a pipe instance, which users are not given.
  return Handle(CreateFileW(
      kHostControlPipe, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

Handle connect_to_service() {
  TimePoint deadline = monotonic_now() + kServiceStartLimit;
  do {
    const DWORD state = control_service_state();
    if (state == SERVICE_START_PENDING) {
      Sleep(kRetryPauseMs);
      continue;
    }
    if (state != SERVICE_RUNNING) break;
    Handle pipe = open_pipe();
    if (pipe) return pipe;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(kHostControlPipe, kBusyWaitMs);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      deadline = std::min(deadline, monotonic_now() + kPipeAppearanceLimit);
      Sleep(kRetryPauseMs);
    } else {
      break;
    }
  } while (monotonic_now() < deadline);
  return {};
}

// Anybody can create a pipe of this name while the service is not listening.
bool has_trusted_owner(HANDLE pipe) {
  PSID owner = nullptr;
  SecurityDescriptor descriptor;
  return GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                         nullptr, nullptr, descriptor.put()) == ERROR_SUCCESS &&
         owner && is_system_or_administrators(owner);
}

}  // namespace

std::optional<HostControlReply> request_host_control(HostControlCommand command,
                                                     HostLaunchMode value) noexcept {
  HostControlRequest request{.command = command, .value = value};
  const Handle pipe = connect_to_service();
  if (!pipe || !has_trusted_owner(pipe.get())) return std::nullopt;
  DWORD mode = PIPE_READMODE_MESSAGE;
  HostControlReply reply;
  DWORD received = 0;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr) ||
      !TransactNamedPipe(pipe.get(), &request, sizeof request, &reply, sizeof reply, &received,
                         nullptr) ||
      received != sizeof reply || reply.magic != kHostControlMagic) {
    return std::nullopt;
  }
  return reply;
}

bool request_service_update(bool resume) {
  const auto reply = request_host_control(HostControlCommand::updateNow,
                                          resume ? HostLaunchMode::resume : HostLaunchMode::show);
  return reply && reply->status == HostControlStatus::updating;
}

}  // namespace pelmar
