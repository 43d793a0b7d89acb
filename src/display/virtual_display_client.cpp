/*
 * Connects to the virtual display service over its named pipe and polls Windows for the display
 * that results. A new pipe's server is compared with the running service process, and the open
 * request must succeed before the caller receives the handle. With that handle one step waits for
 * an active desktop output, and another applies a size, looks for it among the display's modes and
 * confirms it. The requests share one helper that sends a message and reads a fixed-size reply
 * within time limits. The caller owns the handle, but failed fitting or polling resets it, so the
 * next step must reconnect.
 */
#include "display/virtual_display_client.h"

#include <cfgmgr32.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/registry.h"
#include "display/display_topology.h"
#include "display/mode_lease.h"
#include "display/virtual_display_names.h"
#include "ipc/virtual_display_message.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotReady =
    "모니터 없는 연결 구성 요소가 준비되지 않았어요. PC 설정에서 가상 화면 구성 요소를 "
    "설치·복구해 주세요.";
constexpr const char* kOpenFailed =
    "가상 화면을 준비하지 못했어요. PC의 가상 화면 구성 요소 상태를 확인해 주세요.";
constexpr auto kOpenRetries = 750ms;
// With 750 ms in all, this pause allows about 30 further attempts.
constexpr auto kOpenRetryInterval = 25ms;
constexpr DWORD kWriteWait = 1000;
constexpr DWORD kFitReplyWait = 14000;
// 80 polls of 100 ms give a display about 8 seconds to list an applied size.
constexpr int kFitPolls = 80;
constexpr auto kFitPollInterval = 100ms;
constexpr DWORD kRemoveWait = 250;
constexpr DWORD kOpenReplyWait = 15000;
constexpr DWORD kReopenReplyWait = 17000;
constexpr int kOutputPolls = 100;
constexpr auto kOutputPollInterval = 100ms;
constexpr std::uint32_t kCurrentRevision = 2;
constexpr ULONG kProblemFailedAfterStart = 43;

enum TraceType { kAcquireMs = 180, kPolls = 181, kTarget = 182 };

// Empty when the deployment names no driver key, which the installation check treats as not
// installed.
std::optional<Registry> driver_settings() {
  const std::wstring& key = deployment_settings().virtualDisplayDriverKey;
  if (key.empty()) return std::nullopt;
  return Registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + key);
}

std::optional<std::wstring> configured_binary_path() {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const ServiceHandle service(
      manager ? OpenServiceW(manager.get(), kVirtualDisplayService, SERVICE_QUERY_CONFIG)
              : nullptr);
  if (!service) return std::nullopt;
  DWORD needed = 0;
  // The first call passes no buffer and is expected to fail; it only yields the size, which covers
  // the structure and the strings behind it.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed) || !config->lpBinaryPathName)
    return std::nullopt;
  // lpBinaryPathName points into the local buffer, so the text must be copied before that buffer
  // goes.
  return std::wstring(config->lpBinaryPathName);
}

std::optional<SERVICE_STATUS_PROCESS> service_status() {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const ServiceHandle service(
      manager ? OpenServiceW(manager.get(), kVirtualDisplayService, SERVICE_QUERY_STATUS)
              : nullptr);
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<BYTE*>(&status), sizeof(status), &size)) {
    return std::nullopt;
  }
  return status;
}

// One request and its answer. The two waits apply separately, so an open with 1000 ms and 15000 ms
// can take 16 seconds. `reply` is filled with any answer that parses, even a refusal, while true
// means a success reply.
bool exchange(HANDLE pipe, const VirtualDisplayMessage& request, DWORD writeWait, DWORD replyWait,
              VirtualDisplayMessage* reply = nullptr) {
  auto bytes = request.bytes();
  if (!overlapped_pipe_io(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), true, writeWait))
    return false;
  std::array<std::uint8_t, kVirtualDisplayMessageSize> answer{};
  if (!overlapped_pipe_io(pipe, answer.data(), static_cast<DWORD>(answer.size()), false,
                          replyWait)) {
    return false;
  }
  const auto parsed = VirtualDisplayMessage::parse(answer);
  if (reply && parsed) *reply = *parsed;
  return parsed && is_success_reply(*parsed);
}

// The overlapped flag is what lets overlapped_pipe_io time out. The identification level lets the
// server learn who the client is but not act as that user. A failed open leaves its reason in
// GetLastError, which open_virtual_display reads.
Handle create_client() {
  return Handle(
      CreateFileW(kVirtualDisplayPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

}  // namespace

bool virtual_display_service_running() {
  const auto status = service_status();
  return status && status->dwCurrentState == SERVICE_RUNNING;
}

bool virtual_display_component_installed() {
  try {
    if (!virtual_display_service_running()) return false;
    const auto settings = driver_settings();
    if (!settings || settings->readDword(L"PelmarOwner").valueOr(0) != 1) return false;
    const auto folder = settings->readString(L"VDDPATH", Registry::kDefaultMaxBytes);
    if (!folder.ok() || folder.value.empty()) return false;
    const std::wstring program =
        (std::filesystem::path(folder.value) / L"PelmarVirtualDisplayService.exe").wstring();
    const auto configured = configured_binary_path();
    // The comparison is exact, quotes and letter case included: for the folder C:\V the service
    // must be configured as "C:\V\PelmarVirtualDisplayService.exe" --service.
    return configured && *configured == L"\"" + program + L"\" --service";
  } catch (const std::exception&) {
    return false;
  }
}

bool virtual_display_update_needed() {
  if (!virtual_display_component_installed()) return false;
  const auto revision = driver_settings()->readDword(L"PelmarDisplayRevision");
  // A missing value counts as outdated, but any other read error does not: 1 asks for an update, 2
  // or more does not.
  if (revision.status == ERROR_FILE_NOT_FOUND) return true;
  return revision.ok() && revision.value < kCurrentRevision;
}

bool virtual_display_has_code43() {
  DEVINST node = 0;
  if (CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(kVirtualDisplayInstance),
                         CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
    return false;
  }
  ULONG status = 0;
  ULONG problem = 0;
  // The problem number has meaning only while DN_HAS_PROBLEM is set, so both are tested.
  return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS &&
         (status & DN_HAS_PROBLEM) != 0 && problem == kProblemFailedAfterStart;
}

bool is_virtual_display_server(HANDLE pipe) {
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server)) return false;
  const auto status = service_status();
  return status && status->dwCurrentState == SERVICE_RUNNING && status->dwProcessId == server;
}

bool overlapped_pipe_io(HANDLE pipe, void* buffer, DWORD size, bool write, DWORD milliseconds) {
  const Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  DWORD moved = 0;
  const BOOL started = write ? WriteFile(pipe, buffer, size, &moved, &overlapped)
                             : ReadFile(pipe, buffer, size, &moved, &overlapped);
  // ERROR_IO_PENDING is the normal start of an overlapped transfer; any other error means that
  // nothing is under way.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(done.get(), milliseconds) != WAIT_OBJECT_0) {
    // Cancelling only asks. Until the transfer has really ended, Windows may still write to
    // `overlapped` and the caller's buffer, so the next call blocks for the end before these go
    // out of scope. A transfer that completes at this last moment still counts as timed out.
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &moved, FALSE) && moved == size;
}

Handle open_virtual_display(bool wait) {
  const TimePoint firstTry = monotonic_now();
  Handle pipe = create_client();
  // Only a busy or absent pipe is worth another try; an error such as access denied ends the loop
  // at once. GetLastError must be read before any other call can replace it.
  while (!pipe && wait &&
         (GetLastError() == ERROR_PIPE_BUSY || GetLastError() == ERROR_FILE_NOT_FOUND) &&
         monotonic_now() - firstTry < kOpenRetries) {
    std::this_thread::sleep_for(kOpenRetryInterval);
    pipe = create_client();
  }
  if (!pipe) throw std::runtime_error(kNotReady);
  // Nothing goes to a process that merely took the service's pipe name.
  if (!is_virtual_display_server(pipe.get()) ||
      !exchange(pipe.get(), VirtualDisplayMessage::request(VirtualDisplayCommand::open), kWriteWait,
                wait ? kReopenReplyWait : kOpenReplyWait)) {
    throw std::runtime_error(kOpenFailed);
  }
  return pipe;
}

// A size takes three steps: apply, wait until the active virtual display lists the mode, confirm.
// The same argument goes with both requests, and failure at any step closes the pipe.
std::wstring fit_virtual_display(Handle& pipe, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t argument = fitted_size_argument(width, height);
  if (!pipe || !is_fitted_size(width, height) ||
      !exchange(pipe.get(), VirtualDisplayMessage::request(VirtualDisplayCommand::apply, argument),
                kWriteWait, kFitReplyWait)) {
    pipe.reset();
    return {};
  }
  std::wstring device;
  for (int poll = 0; poll < kFitPolls && device.empty(); ++poll) {
    try {
      const std::wstring found = virtual_display_device_name();
      // The name alone is not enough, as the display can be active before it offers the new size.
      if (!found.empty() && display_mode_available(found, static_cast<std::int32_t>(width),
                                                   static_cast<std::int32_t>(height))) {
        device = found;
        break;
      }
    } catch (const std::runtime_error&) {
      // A poll that cannot read the displays counts as failed.
    }
    std::this_thread::sleep_for(kFitPollInterval);
  }
  if (device.empty() ||
      !exchange(pipe.get(),
                VirtualDisplayMessage::request(VirtualDisplayCommand::confirm, argument),
                kWriteWait, kFitReplyWait)) {
    pipe.reset();
    return {};
  }
  return device;
}

// Makes a single connection attempt and allows 250 ms for each half of the exchange, so a busy or
// slow service is simply left alone. The answer does not change the outcome.
void remove_virtual_display() {
  ignore_failure([] {
    if (virtual_display_device_name().empty() ||
        physical_display_state() != PhysicalDisplayState::attached) {
      return;
    }
    const Handle pipe = create_client();
    if (!pipe || !is_virtual_display_server(pipe.get())) return;
    VirtualDisplayMessage ignored;
    exchange(pipe.get(), VirtualDisplayMessage::request(VirtualDisplayCommand::remove), kRemoveWait,
             kRemoveWait, &ignored);
  });
}

// An active path decides at once; otherwise an available target outranks the rest, whatever the
// order. Inactive paths that are unavailable, available, unavailable give 2, 1, 1, and the result
// is 1.
int virtual_display_path_state() {
  try {
    int state = 0;
    for (const DisplayPathRecord& record : query_display_paths(QDC_ALL_PATHS)) {
      if (!is_virtual_display_adapter(record.path.targetInfo.adapterId)) continue;
      if ((record.path.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0) return 3;
      if (record.path.targetInfo.targetAvailable) {
        state = 1;
      } else if (state != 1) {
        state = 2;
      }
    }
    return state;
  } catch (const std::exception&) {
    return -1;
  }
}

std::wstring wait_virtual_display_output(Handle& pipe, const VirtualDisplayTrace& trace) {
  const auto report = [&](int type, int value) {
    if (trace) trace(type, value);
  };
  const auto traceVirtualDisplayPaths = [&] {
    if (trace) trace(kTarget, virtual_display_path_state());
  };
  const TimePoint started = monotonic_now();
  try {
    // Problem 43 is checked before the handle, since a pipe that is still open says nothing about
    // the device. Without the problem, an open pipe is kept as it is.
    if (virtual_display_has_code43()) {
      // The open makes the service start the device again.
      pipe.reset();
      pipe = open_virtual_display(true);
    } else if (!pipe) {
      pipe = open_virtual_display(false);
    }
  } catch (...) {
    // -1 polls marks a failure before polling began; no acquire time is reported in that case.
    report(kPolls, -1);
    traceVirtualDisplayPaths();
    throw;
  }
  report(kAcquireMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          monotonic_now() - started)
                                          .count()));
  int poll = 0;
  try {
    for (poll = 1; poll <= kOutputPolls; ++poll) {
      // Checked in each round, so a driver that stops during the wait ends it without using up the
      // 10 seconds.
      if (virtual_display_has_code43()) throw VirtualDisplayStopped();
      std::wstring name = virtual_display_device_name();
      if (!name.empty()) {
        report(kPolls, poll);
        return name;
      }
      std::this_thread::sleep_for(kOutputPollInterval);
    }
    // The loop leaves the counter at 101, while only 100 polls were made; the handler below
    // reports this value.
    poll = kOutputPolls;
    throw VirtualOutputTimeout();
  } catch (...) {
    report(kPolls, poll);
    traceVirtualDisplayPaths();
    pipe.reset();
    throw;
  }
}

// Any doubt gives no choice: a physical path, a second output, or several targets behind the one
// source.
std::optional<DisplayOutputChoice> sole_nonphysical_output() {
  if (physical_display_state() != PhysicalDisplayState::none) return std::nullopt;
  const std::vector<DXGI_OUTPUT_DESC> outputs = enumerate_desktop_outputs();
  if (outputs.size() != 1) return std::nullopt;
  const DXGI_OUTPUT_DESC& output = outputs.front();
  // The only output of a desktop has its top-left corner at 0,0; anything else does not fit the
  // picture of a sole display.
  if (!output.Monitor || output.DesktopCoordinates.left != 0 ||
      output.DesktopCoordinates.top != 0 || output.DeviceName == virtual_display_device_name()) {
    return std::nullopt;
  }
  DisplaySourceTargets paths = display_source_targets(output.DeviceName);
  if (paths.targets.size() != 1 || !paths.available) return std::nullopt;
  return DisplayOutputChoice{output.DeviceName, output.Monitor, std::move(paths), false};
}

}  // namespace pelmar
