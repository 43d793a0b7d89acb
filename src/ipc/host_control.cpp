#include "ipc/host_control.h"

#include <windows.h>

#include <aclapi.h>
#include <winsvc.h>

#include <algorithm>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/security.h"

namespace pelmar {
namespace {

constexpr Seconds kServiceStartWait{15};
constexpr Seconds kPipeCreationWait{3};
constexpr DWORD kRetryDelayMs = 250;
constexpr DWORD kBusyWaitMs = 1000;
constexpr int kRelayAttempts = 5;

// 0 when the service is not installed or cannot be asked.
DWORD control_service_state() {
  using ServiceHandle = Owned<SC_HANDLE, CloseServiceHandle>;
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  const ServiceHandle service(
      OpenServiceW(manager.get(), kControlServiceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  return service && QueryServiceStatus(service.get(), &status) ? status.dwCurrentState : 0;
}

Handle open_pipe() {
  // GENERIC_WRITE would include the right to add a pipe instance, which users do not have. The
  // server may learn who we are, but not act as us.
  return Handle(CreateFileW(
      HostControlPipe::name, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

bool pipe_owned_by_system(const Handle& pipe) {
  PSID owner = nullptr;
  SecurityDescriptor descriptor;
  return GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                         nullptr, nullptr, descriptor.put()) == ERROR_SUCCESS &&
         is_system_or_administrators(owner);
}

template <typename Request>
std::optional<HostControlReply> transact(const Handle& pipe, Request request) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  HostControlReply reply;
  DWORD read = 0;
  if (!pipe_owned_by_system(pipe) ||
      !SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr) ||
      !TransactNamedPipe(pipe.get(), &request, sizeof request, &reply, sizeof reply, &read,
                         nullptr) ||
      read != sizeof reply || reply.magic != kHostControlMagic) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace

bool control_service_running() { return control_service_state() == SERVICE_RUNNING; }

std::wstring control_service_image_path() {
  constexpr DWORD kBufferBytes = 2048;
  std::wstring text(kBufferBytes / sizeof(wchar_t), L'\0');
  DWORD bytes = kBufferBytes;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, LR"(SYSTEM\CurrentControlSet\Services\PelmarControl)",
                   L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   text.data(), &bytes) != ERROR_SUCCESS) {
    return {};
  }
  text.resize(wcsnlen(text.c_str(), bytes / sizeof(wchar_t)));
  if (text.size() > 2 && text.front() == L'"') {
    const std::size_t close = text.find(L'"', 1);
    return close == std::wstring::npos ? std::wstring() : text.substr(1, close - 1);
  }
  return text.substr(0, text.find(L' '));
}

std::optional<HostControlReply> request_host_control(HostControlCommand command,
                                                     HostLaunchMode mode) {
  TimePoint deadline = monotonic_now() + kServiceStartWait;
  do {
    const DWORD state = control_service_state();
    if (state == SERVICE_START_PENDING) {
      Sleep(kRetryDelayMs);
      continue;
    }
    if (state != SERVICE_RUNNING) break;
    const Handle pipe = open_pipe();
    if (pipe) return transact(pipe, HostControlRequest{.command = command, .value = mode});

    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(HostControlPipe::name, kBusyWaitMs);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      deadline = std::min(deadline, monotonic_now() + kPipeCreationWait);
      Sleep(kRetryDelayMs);
    } else {
      break;
    }
  } while (monotonic_now() < deadline);
  return std::nullopt;
}

std::uint32_t control_service_relay_request(HostControlCommand command, std::string_view hostKeyId,
                                            std::string_view viewerKeyId) {
  if ((command != HostControlCommand::enrollViewer &&
       command != HostControlCommand::removeViewer) ||
      hostKeyId.size() != kKeyIdLength ||
      (!viewerKeyId.empty() && viewerKeyId.size() != kKeyIdLength)) {
    return ERROR_INVALID_DATA;
  }
  if (!control_service_running()) return ERROR_SERVICE_NOT_ACTIVE;

  HostControlRelayRequest request{.head = {.command = command}};
  std::ranges::copy(hostKeyId, request.hostKeyId.begin());
  std::ranges::copy(viewerKeyId, request.viewerKeyId.begin());
  for (int attempt = 0; attempt < kRelayAttempts; ++attempt) {
    if (const Handle pipe = open_pipe()) {
      const std::optional<HostControlReply> reply = transact(pipe, request);
      if (!reply) break;
      if (reply->status == HostControlStatus::launched) return ERROR_SUCCESS;
      return reply->value != 0 ? reply->value : ERROR_ACCESS_DENIED;
    }
    if (GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(HostControlPipe::name, kBusyWaitMs);
  }
  return ERROR_SERVICE_NOT_ACTIVE;
}

}  // namespace pelmar
