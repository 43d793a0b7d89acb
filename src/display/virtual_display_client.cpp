#include "display/virtual_display_client.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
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
constexpr auto kOpenRetryInterval = 25ms;
constexpr DWORD kWriteWait = 1000;
constexpr DWORD kFitReplyWait = 14000;
constexpr int kFitPolls = 80;
constexpr auto kFitPollInterval = 100ms;
constexpr DWORD kRemoveWait = 250;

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
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(done.get(), milliseconds) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &moved, FALSE) && moved == size;
}

Handle open_virtual_display(bool wait) {
  const TimePoint firstTry = monotonic_now();
  Handle pipe = create_client();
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
                wait ? 17000 : 15000)) {
    throw std::runtime_error(kOpenFailed);
  }
  return pipe;
}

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

}  // namespace pelmar
