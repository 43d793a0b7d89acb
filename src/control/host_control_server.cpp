#include "control/host_control_server.h"

#include <wtsapi32.h>

#include <cstring>
#include <thread>

#include "base/security.h"
#include "control/host_launch.h"
#include "control/relaunch.h"
#include "control/relay_requests.h"

namespace pelmar::control {
namespace {

constexpr DWORD kMaxInstances = 16;
constexpr DWORD kBufferBytes = 512;
constexpr DWORD kFirstInstanceRetryMs = 5000;
constexpr DWORD kInstanceRetryMs = 250;
// How long one client may keep its instance before sending, or before taking the reply.
constexpr DWORD kClientPatienceMs = 2000;

struct Caller {
  std::vector<std::uint8_t> user;
  std::uint32_t integrity = 0;
};

// Waits for overlapped work on the pipe; gives it up after `ms`. The byte count, or nothing.
std::optional<DWORD> finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD ms) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  if (WaitForSingleObject(overlapped.hEvent, ms) != WAIT_OBJECT_0) {
    // Cut off, the pending transfer ends at once; its buffer must live until it has.
    CancelIoEx(pipe, &overlapped);
    DisconnectNamedPipe(pipe);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return std::nullopt;
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(pipe, &overlapped, &bytes, FALSE)) return std::nullopt;
  return bytes;
}

std::optional<Caller> check_host_control_client(HANDLE pipe, std::uint32_t session) {
  Handle token = pipe_client_token(pipe);
  if (!token) return std::nullopt;
  Caller caller{token_user(token.get()), token_integrity_rid(token.get())};
  token.reset();

  Handle sessionToken;
  if (!WTSQueryUserToken(session, sessionToken.put())) return std::nullopt;
  const std::vector<std::uint8_t> sessionUser = token_user(sessionToken.get());
  if (caller.user.empty() || sessionUser.empty() ||
      !EqualSid(user_sid_of(caller.user), user_sid_of(sessionUser))) {
    return std::nullopt;
  }
  return caller;
}

HostControlReply start_host(std::uint32_t session, HostLaunchMode mode) {
  ControlState& state = control_state();
  const std::lock_guard lock(state.mutex);
  reap_service_hosts(state);
  if (state.updateInProgress) {
    add_relaunch_entry(state.relaunchList, session, mode, seconds_since_1601());
    save_relaunch_list(state.relaunchList);
    return {.status = HostControlStatus::deferredByUpdate};
  }
  const auto running = std::ranges::find(state.hosts, session, &SessionHost::session);
  if (running != state.hosts.end()) {
    if (mode != HostLaunchMode::background) SetEvent(running->show.get());
    return {.status = HostControlStatus::alreadyRunning,
            .value = GetProcessId(running->process.get())};
  }
  std::optional<SessionHost> host =
      launch_service_host(session, mode, state.relaunchList.entries.contains(session));
  if (!host) return {.status = HostControlStatus::failed};
  const DWORD id = GetProcessId(host->process.get());
  state.hosts.push_back(std::move(*host));
  return {.status = HostControlStatus::launched, .value = id};
}

HostControlReply update_now(std::uint32_t session, HostLaunchMode mode) {
  // The host would leave for an update that nothing installs, and nothing would bring it back.
  if (!service_events().updateClient) return {};
  ControlState& state = control_state();
  {
    const std::lock_guard lock(state.mutex);
    state.updateInProgress = true;
    state.updateModes[session] = mode;
  }
  if (service_events().updateWake) SetEvent(service_events().updateWake);
  return {.status = HostControlStatus::deferredByUpdate};
}

HostControlReply answer(const HostControlRelayRequest& request, std::uint32_t session,
                        const Caller& caller) {
  const HostLaunchMode mode = request.head.value;
  switch (request.head.command) {
    case HostControlCommand::startHost:
      return start_host(session, mode);
    case HostControlCommand::updateNow:
      if (caller.integrity < kHighIntegrity) return {};
      return update_now(session, mode);
    case HostControlCommand::enrollViewer:
    case HostControlCommand::removeViewer: {
      if (caller.integrity < kHighIntegrity) return {};
      HostControlRelayRequest copy = request;
      const std::uint32_t error = apply_relay_request(copy, user_sid_of(caller.user));
      SecureZeroMemory(&copy, sizeof copy);
      return {.status = error == 0 ? HostControlStatus::launched : HostControlStatus::failed,
              .value = error};
    }
  }
  return {};
}

void handle_host_control_request(Handle pipe) {
  HostControlReply reply;
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  std::array<std::uint8_t, kHostControlReadBytes> message{};
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const std::optional<DWORD> read =
      finish(pipe.get(), overlapped,
             ReadFile(pipe.get(), message.data(), message.size(), nullptr, &overlapped),
             kClientPatienceMs);
  ULONG session = 0;
  if (read) {
    const std::optional<HostControlRelayRequest> request =
        parse_host_control_request(std::span(message.data(), *read));
    if (request && GetNamedPipeClientSessionId(pipe.get(), &session) && session != 0) {
      if (const std::optional<Caller> caller = check_host_control_client(pipe.get(), session))
        reply = answer(*request, session, *caller);
    }
  }
  SecureZeroMemory(message.data(), message.size());

  // The reply is taken once the client has read it and closed its end; a client that does
  // neither loses its instance after a while instead of holding it.
  ResetEvent(event.get());
  overlapped = OVERLAPPED{.hEvent = event.get()};
  if (finish(pipe.get(), overlapped,
             WriteFile(pipe.get(), &reply, sizeof reply, nullptr, &overlapped),
             kClientPatienceMs)) {
    std::uint8_t ignored = 0;
    ResetEvent(event.get());
    overlapped = OVERLAPPED{.hEvent = event.get()};
    finish(pipe.get(), overlapped, ReadFile(pipe.get(), &ignored, 1, nullptr, &overlapped),
           kClientPatienceMs);
  }
  DisconnectNamedPipe(pipe.get());
}

}  // namespace

void host_control_server() {
  const SecurityDescriptor descriptor = descriptor_from_sddl(kHostControlPipeSddl);
  if (!descriptor) return;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  bool first = true;
  for (;;) {
    Handle pipe(CreateNamedPipeW(
        HostControlPipe::name,
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kMaxInstances, kBufferBytes, kBufferBytes, 0, &security));
    if (!pipe) {
      Sleep(first ? kFirstInstanceRetryMs : kInstanceRetryMs);
      continue;
    }
    first = false;
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    bool connected = event && ConnectNamedPipe(pipe.get(), &overlapped);
    if (event && !connected) {
      const DWORD error = GetLastError();
      DWORD ignored = 0;
      connected = error == ERROR_PIPE_CONNECTED ||
                  (error == ERROR_IO_PENDING &&
                   GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE));
    }
    if (!connected) continue;
    std::thread(handle_host_control_request, std::move(pipe)).detach();
  }
}

}  // namespace pelmar::control
