#include "ipc/desktop_agent_client.h"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/security.h"
#include "ipc/host_control.h"

namespace pelmar {
namespace {

constexpr std::int64_t kRetryMicroseconds = 2'000'000;
constexpr std::int64_t kCacheMicroseconds = 150'000;
constexpr DWORD kHelloTimeoutMs = 500;
constexpr DWORD kInputTimeoutMs = 500;

constexpr DWORD kPlainMoveFlags =
    MOUSEEVENTF_MOVE | MOUSEEVENTF_MOVE_NOCOALESCE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;

std::atomic<bool (*)()> promptShown = nullptr;
std::atomic<void (*)(const INPUT*, std::uint32_t)> promptInput = nullptr;
std::atomic<const void* (*)(const DesktopAgentRect&)> promptRender = nullptr;
constexpr DWORD kCaptureTimeoutMs = 2000;

bool prompt_visible() {
  const auto visible = promptShown.load();
  return visible && visible();
}

bool owned_by_system(HANDLE pipe) {
  PSID owner = nullptr;
  SecurityDescriptor descriptor;
  return GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                         nullptr, nullptr, descriptor.put()) == ERROR_SUCCESS &&
         is_system_or_administrators(owner);
}

}  // namespace

DesktopAgentClient& DesktopAgentClient::instance() {
  static DesktopAgentClient client;
  return client;
}

DesktopAgentClient::~DesktopAgentClient() {
  captureConnection.pipe.reset();
  controlConnection.pipe.reset();
  // The mapped view goes with the process.
  (void)capture.view.release();
}

bool DesktopAgentClient::promptVisible() { return prompt_visible(); }

std::optional<DesktopAgentClient::SecureFrame> DesktopAgentClient::secureDesktopFrame(
    const DesktopAgentRect& rect) {
  if (prompt_visible()) {
    const auto render = promptRender.load();
    const void* pixels = render ? render(rect) : nullptr;
    if (!pixels) return std::nullopt;
    const std::int64_t width = std::int64_t{rect.right} - rect.left;
    return SecureFrame{pixels, static_cast<std::uint32_t>(width * 4)};
  }
  const std::lock_guard lock(captureConnection.mutex);
  const std::optional<CaptureSize> size = capture_size(rect);
  if (!size) return std::nullopt;
  DesktopAgentCaptureReply reply;
  if (transact(captureConnection, DesktopAgentCommand::capture, &rect, sizeof rect, &reply,
               sizeof reply, kCaptureTimeoutMs) != kReplied) {
    return std::nullopt;
  }
  if (reply.flags & kAgentNewSection) {
    // Adopted before the status is looked at: a failing reply may still replace the section.
    capture.view.reset();
    capture.viewBytes = 0;
    capture.section.reset(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(reply.section)));
    if (capture.section) {
      capture.view.reset(MapViewOfFile(capture.section.get(), FILE_MAP_READ, 0, 0, 0));
      MEMORY_BASIC_INFORMATION region{};
      if (capture.view && VirtualQuery(capture.view.get(), &region, sizeof region) == sizeof region)
        capture.viewBytes = region.RegionSize;
    }
  }
  if (!capture.view || !capture_reply_fits(reply, *size, capture.viewBytes)) return std::nullopt;
  return SecureFrame{capture.view.get(), reply.stride};
}

void DesktopAgentClient::setPrompt(Prompt prompt) {
  promptInput = prompt.handleInput;
  promptRender = prompt.render;
  promptShown = prompt.visible;
}

bool DesktopAgentClient::connect(Connection& connection) {
  if (connection.pipe) return true;
  if (monotonic_microseconds() < connection.retryAfter) return false;
  const auto fail = [&connection] {
    connection.pipe.reset();
    connection.retryAfter = monotonic_microseconds() + kRetryMicroseconds;
    return false;
  };
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return fail();
  if (control_service_image_path().empty()) return fail();
  // The agent may learn who we are, but not act as us.
  connection.pipe.reset(
      CreateFileW(DesktopAgentPipe::name(session).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!connection.pipe) return fail();
  ULONG serverSession = 0;
  if (!GetNamedPipeServerSessionId(connection.pipe.get(), &serverSession) ||
      serverSession != session) {
    return fail();
  }
  if (!owned_by_system(connection.pipe.get())) return fail();
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(connection.pipe.get(), &mode, nullptr, nullptr)) return fail();
  return true;
}

long DesktopAgentClient::exchange(Connection& connection, const void* request, std::uint32_t bytes,
                                  void* reply, std::uint32_t replySize, DWORD timeoutMs) {
  const HANDLE pipe = connection.pipe.get();
  const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    connection.pipe.reset();
    return -1;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD read = 0;
  BOOL done = TransactNamedPipe(pipe, const_cast<void*>(request), bytes, reply, replySize, &read,
                                &overlapped);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &read, TRUE);
      connection.pipe.reset();
      return -1;
    }
    done = GetOverlappedResult(pipe, &overlapped, &read, FALSE);
  }
  std::uint32_t magic = 0;
  if (done && read == replySize && replySize >= sizeof magic)
    std::memcpy(&magic, reply, sizeof magic);
  if (!done || read != replySize || magic != kDesktopAgentMagic) {
    connection.pipe.reset();
    return -1;
  }
  return static_cast<long>(read);
}

int DesktopAgentClient::transact(Connection& connection, DesktopAgentCommand command,
                                 const void* payload, std::uint32_t length, void* reply,
                                 std::uint32_t replySize, DWORD timeoutMs) {
  if (!connect(connection)) return kNotConnected;
  std::vector<std::uint8_t> request(kDesktopAgentRequestBytes + length);
  const DesktopAgentRequest header{.command = command, .length = length};
  std::memcpy(request.data(), &header, sizeof header);
  if (length != 0) std::memcpy(request.data() + kDesktopAgentRequestBytes, payload, length);
  return exchange(connection, request.data(), static_cast<std::uint32_t>(request.size()), reply,
                  replySize, timeoutMs) < 0
             ? kFailed
             : kReplied;
}

bool DesktopAgentClient::hello(DesktopAgentHello& reply) {
  return transact(controlConnection, DesktopAgentCommand::hello, nullptr, 0, &reply, sizeof reply,
                  kHelloTimeoutMs) == kReplied;
}

bool DesktopAgentClient::available() {
  if (prompt_visible()) return true;
  const std::lock_guard lock(controlConnection.mutex);
  if (monotonic_microseconds() < cacheExpiry) return cachedAvailable;
  DesktopAgentHello reply;
  const bool valid = hello(reply);
  const bool owner = valid && (reply.flags & kAgentRelayOwner);
  const bool lockedOrFailed = !valid || (reply.flags & kAgentSessionLocked);
  const bool result =
      valid && (reply.flags & kAgentDesktopReached) && (!lockedOrFailed || (owner && allowLocked));
  cachedRelayOwner = owner;
  cachedAvailable = result;
  cacheExpiry = monotonic_microseconds() + kCacheMicroseconds;
  return result;
}

bool DesktopAgentClient::agentPresent() {
  const std::lock_guard lock(controlConnection.mutex);
  DesktopAgentHello reply;
  return hello(reply) && (reply.flags & kAgentPresent);
}

bool DesktopAgentClient::relayOwner() {
  available();
  const std::lock_guard lock(controlConnection.mutex);
  return cachedRelayOwner;
}

void DesktopAgentClient::setAllowLocked(bool allow) {
  const std::lock_guard lock(controlConnection.mutex);
  if (allowLocked != allow) cacheExpiry = 0;
  allowLocked = allow;
}

std::uint32_t DesktopAgentClient::sendInput(std::uint32_t count, const INPUT* inputs, int size) {
  if (count == 0 || !inputs || size != static_cast<int>(kAgentInputRecordBytes))
    return SendInput(count, const_cast<INPUT*>(inputs), size);
  const std::lock_guard lock(controlConnection.mutex);
  std::uint32_t sent = 0;
  while (sent < count) {
    if (!connect(controlConnection)) {
      if (sent != 0) return sent;
      return is_expected_input_desktop() ? SendInput(count, const_cast<INPUT*>(inputs),
                                                     static_cast<int>(kAgentInputRecordBytes))
                                         : 0;
    }
    const std::uint32_t n = std::min(count - sent, kAgentMaxInputRecords);
    DesktopAgentInputReply reply;
    if (transact(controlConnection, DesktopAgentCommand::input, inputs + sent,
                 n * kAgentInputRecordBytes, &reply, sizeof reply, kInputTimeoutMs) != kReplied) {
      return sent;
    }
    sent += std::min(n, reply.injected);
    if (reply.injected != n) return sent;
  }
  return sent;
}

std::uint32_t DesktopAgentClient::relayInput(std::uint32_t count, const INPUT* inputs, int size) {
  if (!prompt_visible()) return sendInput(count, inputs, size);
  if (!inputs || size != static_cast<int>(kAgentInputRecordBytes)) return count;
  if (const auto handle = promptInput.load()) handle(inputs, count);
  std::vector<INPUT> moves;
  for (std::uint32_t index = 0; index < count; ++index) {
    const INPUT& record = inputs[index];
    if (record.type != INPUT_MOUSE || !(record.mi.dwFlags & MOUSEEVENTF_MOVE) ||
        (record.mi.dwFlags & ~kPlainMoveFlags) != 0) {
      continue;
    }
    moves.push_back(record);
    moves.back().mi.mouseData = 0;
  }
  if (!moves.empty()) {
    sendInput(static_cast<std::uint32_t>(moves.size()), moves.data(),
              static_cast<int>(kAgentInputRecordBytes));
  }
  return count;
}

std::uint32_t agent_send_input(std::uint32_t count, const INPUT* inputs, int size) {
  return DesktopAgentClient::instance().relayInput(count, inputs, size);
}

bool input_desktop_reachable() {
  return is_expected_input_desktop() || DesktopAgentClient::instance().available();
}

bool capture_desktop_available() { return input_desktop_reachable(); }

}  // namespace pelmar
