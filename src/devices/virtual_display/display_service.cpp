#include "devices/virtual_display/display_service.h"

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <string>

#include "base/deployment.h"
#include "base/handles.h"
#include "base/service_status.h"
#include "devices/virtual_display/display_settings.h"
#include "devices/virtual_display/software_display_device.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kServiceName = L"PelmarVirtualDisplay";
// The pipe through which the application of the console session asks for the display.
struct VirtualDisplayPipe {
  static constexpr const wchar_t* name = LR"(\\.\pipe\Pelmar.VirtualDisplay.v1)";
  static constexpr const wchar_t* security = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
};
constexpr const wchar_t* kReservedSecurity = L"D:P(A;;GA;;;SY)";
constexpr DWORD kPipeBuffer = 64;
constexpr DWORD kFirstMessageWait = 2000;
constexpr DWORD kReplyWait = 1000;
constexpr DWORD kConfirmWait = 12000;
// Time for the client to take the last reply before the pipe is disconnected.
constexpr DWORD kCloseWait = 1000;
constexpr std::uint64_t kApplySpacing = 3000;
constexpr DWORD kReservedPipeTaken = 170;
constexpr DWORD kSettingsNotRestored = 29;
constexpr DWORD kControlsAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

using LocalSecurity = LocalMemory<PSECURITY_DESCRIPTOR>;

// Touched by the service thread, and the two events by the control handler.
struct ServiceState {
  ServiceStatusReporter status{kControlsAccepted};
  Handle stop;
  Handle wake;
  SoftwareDisplayDevice device;
  std::uint64_t lastFittedWrite = 0;
};

ServiceState* service = nullptr;

void report_service_status(DWORD state, DWORD exitCode = NO_ERROR) {
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    service->status.reportPending(state);
  } else {
    service->status.report(state, exitCode);
  }
}

DWORD WINAPI virtual_display_control_handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report_service_status(SERVICE_STOP_PENDING);
      SetEvent(service->stop.get());
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      SetEvent(service->wake.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::optional<LocalSecurity> security_descriptor(const wchar_t* text) {
  LocalSecurity descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, descriptor.put(),
                                                            nullptr)) {
    return std::nullopt;
  }
  return descriptor;
}

Handle create_pipe(const wchar_t* name, PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  return Handle(CreateNamedPipeW(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, &attributes));
}

// One overlapped transfer; the stop event, a time-out or any of `others` cancels it.
bool transfer(HANDLE pipe, void* buffer, DWORD length, bool write, DWORD milliseconds,
              std::initializer_list<HANDLE> others = {}) {
  const Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  DWORD moved = 0;
  const BOOL started = write ? WriteFile(pipe, buffer, length, &moved, &overlapped)
                             : ReadFile(pipe, buffer, length, &moved, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  std::vector<HANDLE> waits{service->stop.get()};
  waits.insert(waits.end(), others.begin(), others.end());
  waits.push_back(done.get());
  const DWORD woken =
      WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, milliseconds);
  if (woken != WAIT_OBJECT_0 + waits.size() - 1) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &moved, FALSE) && moved == length;
}

bool pipe_transfer(HANDLE pipe, void* buffer, DWORD length, bool write, DWORD milliseconds) {
  return transfer(pipe, buffer, length, write, milliseconds);
}

std::optional<VirtualDisplayMessage> read_display_message(HANDLE pipe, HANDLE client,
                                                          DWORD milliseconds) {
  std::array<std::uint8_t, kVirtualDisplayMessageSize> bytes{};
  // A longer message fails the read (ERROR_MORE_DATA).
  if (!transfer(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), false, milliseconds,
                {client, service->wake.get()})) {
    return std::nullopt;
  }
  return VirtualDisplayMessage::parse(bytes);
}

bool send_reply(HANDLE pipe, std::int32_t status) {
  auto bytes = VirtualDisplayMessage::reply(status).bytes();
  return pipe_transfer(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), true, kReplyWait);
}

// The caller's process, when it sits in the active console session as the user it claims to be.
Handle check_display_client(HANDLE pipe) {
  ULONG processId = 0;
  if (!GetNamedPipeClientProcessId(pipe, &processId)) return {};
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  DWORD session = 0;
  if (!process || !ProcessIdToSessionId(processId, &session) || session == 0 ||
      session != WTSGetActiveConsoleSessionId()) {
    return {};
  }
  if (!ImpersonateNamedPipeClient(pipe)) return {};
  Handle token;
  DWORD tokenSession = 0;
  DWORD size = 0;
  const bool read =
      OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) &&
      GetTokenInformation(token.get(), TokenSessionId, &tokenSession, sizeof(tokenSession), &size);
  if (!RevertToSelf()) {
    // Anything further would run as the client.
    SetEvent(service->stop.get());
    return {};
  }
  if (!read || tokenSession != session) return {};
  return process;
}

void serve_display_client(HANDLE pipe) {
  ResetEvent(service->wake.get());
  std::array<std::uint8_t, kVirtualDisplayMessageSize> first{};
  if (!pipe_transfer(pipe, first.data(), static_cast<DWORD>(first.size()), false,
                     kFirstMessageWait)) {
    return;
  }
  const auto message = VirtualDisplayMessage::parse(first);
  const Handle client = check_display_client(pipe);
  const DeviceWaits waits{service->stop.get(), client.get(), service->wake.get()};

  if (client && message == VirtualDisplayMessage::request(VirtualDisplayCommand::remove)) {
    send_reply(pipe, remove_display_device(service->device));
    return;
  }
  if (!client || message != VirtualDisplayMessage::request(VirtualDisplayCommand::open)) {
    send_reply(pipe, static_cast<std::int32_t>(VirtualDisplayStatus::rejected));
    return;
  }
  const HRESULT opened = ensure_display_device(service->device, waits);
  const std::int32_t openStatus = SUCCEEDED(opened) ? 0 : opened;
  if (!send_reply(pipe, openStatus) || openStatus != 0) return;

  const DisplaySettingsPaths paths = display_settings_paths(service_folder());
  for (auto next = read_display_message(pipe, client.get(), INFINITE); next;
       next = read_display_message(pipe, client.get(), INFINITE)) {
    if (!is_valid_apply(*next) || !check_display_client(pipe)) return;
    const std::uint64_t now = GetTickCount64();
    if ((service->lastFittedWrite != 0 && now - service->lastFittedWrite < kApplySpacing) ||
        !write_fitted_resolution(paths, *next)) {
      if (!send_reply(pipe, static_cast<std::int32_t>(VirtualDisplayStatus::applyRefused))) return;
      continue;
    }
    service->lastFittedWrite = now;
    const HRESULT restarted = restart_display_device(service->device, waits);
    const std::int32_t status = SUCCEEDED(restarted) ? 0 : restarted;
    bool confirmed = false;
    if (send_reply(pipe, status) && status == 0) {
      const auto answer = read_display_message(pipe, client.get(), kConfirmWait);
      confirmed = answer && *answer == VirtualDisplayMessage::request(
                                           VirtualDisplayCommand::confirm, next->argument);
    }
    if (!restore_display_settings(paths)) {
      close_display_device(service->device);
      SetEvent(service->stop.get());
      return;
    }
    if (!confirmed) {
      // The client may be gone and a session change already signalled: only the stop and the
      // creation's own time limit may interrupt bringing the original display back, however long
      // the removal of the fitted device takes.
      if (WaitForSingleObject(service->stop.get(), 0) == WAIT_TIMEOUT) {
        restart_display_device(service->device, {service->stop.get()});
      } else {
        close_display_device(service->device);
      }
      return;
    }
    if (!send_reply(pipe, 0)) return;
  }
}

// The client reads the last reply before it closes; until then the pipe stays connected.
void await_client_close(HANDLE pipe) {
  std::uint8_t scratch[kVirtualDisplayMessageSize];
  transfer(pipe, scratch, sizeof(scratch), false, kCloseWait);
}

// Serves clients until the stop event is set; the exit code of the service.
DWORD serve_until_stopped(PSECURITY_DESCRIPTOR security) {
  ServiceState& state = *service;
  // One instance for the service's whole life: between clients nobody else may take the name.
  const Handle pipe = create_pipe(VirtualDisplayPipe::name, security);
  DWORD exitCode = pipe ? NO_ERROR : GetLastError();
  while (pipe && WaitForSingleObject(state.stop.get(), 0) == WAIT_TIMEOUT) {
    const Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.get();
    bool serve = false;
    if (ConnectNamedPipe(pipe.get(), &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED) {
      serve = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      const HANDLE waits[] = {state.stop.get(), connected.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CancelIoEx(pipe.get(), &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
        break;
      }
      DWORD ignored = 0;
      serve = GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE) ||
              GetLastError() == ERROR_PIPE_CONNECTED;
    }
    if (serve) {
      try {
        serve_display_client(pipe.get());
      } catch (const std::exception&) {
        // The folder could not be found: this client is not served.
      }
      await_client_close(pipe.get());
    }
    DisconnectNamedPipe(pipe.get());
  }
  // The stop cancels every wait, but the last client may have taken a second to let go: that
  // step is over, and the device's close is the last.
  if (WaitForSingleObject(state.stop.get(), 0) == WAIT_OBJECT_0)
    report_service_status(SERVICE_STOP_PENDING);
  close_display_device(state.device);
  return exitCode;
}

void WINAPI virtual_display_service_main(DWORD, wchar_t**) {
  // Lives as long as the process: the control manager may still call the handler after this ends.
  static ServiceState state;
  service = &state;
  state.stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD failure = state.stop ? NO_ERROR : GetLastError();
  state.wake.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state.wake && failure == NO_ERROR) failure = GetLastError();
  // A failure always stops the start, also one that left no error code behind.
  if ((!state.stop || !state.wake) && failure == NO_ERROR) failure = ERROR_OUTOFMEMORY;
  state.status.attach(
      RegisterServiceCtrlHandlerExW(kServiceName, virtual_display_control_handler, nullptr));
  if (!state.status.attached()) return;
  // Once the handler is registered the manager waits for a state, also after a failed start.
  if (failure != NO_ERROR) return report_service_status(SERVICE_STOPPED, failure);
  report_service_status(SERVICE_START_PENDING);

  const auto pipeSecurity = security_descriptor(VirtualDisplayPipe::security);
  const auto reservedSecurity = security_descriptor(kReservedSecurity);
  if (!pipeSecurity || !reservedSecurity)
    return report_service_status(SERVICE_STOPPED, GetLastError());
  // Holding the driver's own control pipe keeps every other process from posing as the driver.
  const std::wstring driverPipe = deployment_settings().virtualDisplayDriverPipe;
  const Handle reserved = create_pipe(driverPipe.c_str(), reservedSecurity->get());
  if (!reserved) return report_service_status(SERVICE_STOPPED, kReservedPipeTaken);
  try {
    if (!restore_display_settings(display_settings_paths(service_folder())))
      return report_service_status(SERVICE_STOPPED, kSettingsNotRestored);
  } catch (const std::exception&) {
    return report_service_status(SERVICE_STOPPED, kSettingsNotRestored);
  }
  report_service_status(SERVICE_RUNNING);
  const DWORD exitCode = serve_until_stopped(pipeSecurity->get());
  report_service_status(SERVICE_STOPPED, exitCode);
}

}  // namespace

int run_virtual_display_dispatcher() {
  wchar_t name[] = L"PelmarVirtualDisplay";
  const SERVICE_TABLE_ENTRYW table[] = {{name, virtual_display_service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
  return 0;
}

}  // namespace pelmar
