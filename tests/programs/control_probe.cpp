// Talks to the control service's host-control pipe and to the desktop agent of its session: raw
// messages, or through the application's own clients.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/handles.h"
#include "ipc/desktop_agent_client.h"
#include "ipc/host_control.h"

using namespace pelmar;

namespace {

constexpr DWORD kAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// Waits up to 10 s while every instance is taken.
Handle open_pipe() {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (;;) {
    Handle pipe(CreateFileW(HostControlPipe::name, kAccess, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    const DWORD error = GetLastError();
    if (pipe || GetTickCount64() > deadline) return pipe;
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(HostControlPipe::name, 250);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      Sleep(100);
    } else {
      return pipe;
    }
  }
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16)));
  return bytes;
}

// "status value", or "none" when no reply of 12 bytes came.
int send_raw(const std::vector<std::uint8_t>& message) {
  const Handle pipe = open_pipe();
  DWORD mode = PIPE_READMODE_MESSAGE;
  HostControlReply reply{};
  DWORD read = 0;
  if (!pipe || !SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr) ||
      !TransactNamedPipe(pipe.get(), const_cast<std::uint8_t*>(message.data()),
                         static_cast<DWORD>(message.size()), &reply, sizeof reply, &read,
                         nullptr) ||
      read != sizeof reply || reply.magic != kHostControlMagic) {
    std::printf("none %lu\n", GetLastError());
    return 1;
  }
  std::printf("%u %u\n", static_cast<unsigned>(reply.status), reply.value);
  return 0;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t at = 0; at < count; ++at) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[at]);
    text += pair;
  }
  return text;
}

Handle open_agent_pipe() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return Handle(CreateFileW(DesktopAgentPipe::name(session).c_str(), GENERIC_READ | GENERIC_WRITE,
                            0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

// Connections to the agent that never send, held until standard input ends. Waits up to 10 s for
// each while the agent has no instance free.
int agent_hold(int count) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring name = DesktopAgentPipe::name(session);
  std::vector<Handle> held;
  for (; count > 0; --count) {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    Handle pipe = open_agent_pipe();
    while (!pipe && GetTickCount64() < deadline &&
           (GetLastError() == ERROR_PIPE_BUSY || GetLastError() == ERROR_FILE_NOT_FOUND)) {
      if (!WaitNamedPipeW(name.c_str(), 250)) Sleep(50);
      pipe = open_agent_pipe();
    }
    if (pipe) held.push_back(std::move(pipe));
  }
  std::printf("held %zu\n", held.size());
  while (std::getchar() != EOF) {
  }
  return 0;
}

// Messages on one connection to the agent; a line for each: the reply in hex, or "none" once
// the agent has ended the connection.
int agent_raw(int count, char** messages) {
  const Handle pipe = open_agent_pipe();
  if (!pipe) {
    std::printf("closed %lu\n", GetLastError());
    return 1;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  for (int index = 0; index < count; ++index) {
    std::vector<std::uint8_t> message = from_hex(messages[index]);
    std::uint8_t reply[64] = {};
    DWORD read = 0;
    if (!TransactNamedPipe(pipe.get(), message.data(), static_cast<DWORD>(message.size()), reply,
                           sizeof reply, &read, nullptr)) {
      std::puts("none");
      continue;
    }
    std::printf("%s\n", to_hex(reply, read).c_str());
  }
  return 0;
}

// Mouse moves by nothing, `count` of them, the last `hardware` of type 2; what the client says
// it injected.
int agent_input(std::uint32_t count, std::uint32_t hardware) {
  std::vector<INPUT> inputs(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    inputs[index].type = index + hardware >= count ? INPUT_HARDWARE : INPUT_MOUSE;
    inputs[index].mi.dwFlags = MOUSEEVENTF_MOVE;
  }
  std::printf("%u\n",
              DesktopAgentClient::instance().sendInput(count, inputs.data(), sizeof(INPUT)));
  return 0;
}

// Captures of the rectangles given, each as "status width height flags frame alpha", alpha
// being the first pixel's alpha byte read through the section handed over.
int agent_capture(int count, char** rects) {
  DesktopAgentClient& client = DesktopAgentClient::instance();
  const std::lock_guard lock(client.captureConnection.mutex);
  MappedView view;
  for (int index = 0; index + 3 < count; index += 4) {
    const DesktopAgentRect rect{std::atoi(rects[index]), std::atoi(rects[index + 1]),
                                std::atoi(rects[index + 2]), std::atoi(rects[index + 3])};
    DesktopAgentCaptureReply reply{};
    const int result = client.transact(client.captureConnection, DesktopAgentCommand::capture,
                                       &rect, sizeof rect, &reply, sizeof reply, 2000);
    if (result != 0) {
      std::printf("none %d\n", result);
      continue;
    }
    if (reply.flags & kAgentNewSection) {
      view.reset(MapViewOfFile(reinterpret_cast<HANDLE>(reply.section), FILE_MAP_READ, 0, 0, 0));
    }
    int alpha = -1;
    if (view && reply.status == AgentCaptureStatus::done)
      alpha = static_cast<const std::uint8_t*>(view.get())[3];
    std::printf("%u %u %u %u %llu %d\n", static_cast<unsigned>(reply.status), reply.width,
                reply.height, reply.flags, static_cast<unsigned long long>(reply.frame), alpha);
  }
  return 0;
}

// Sends a control to a service as a service control program does; prints 0 or the error.
int control_service(const char* name, DWORD control) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  const std::wstring wide(name, name + std::strlen(name));
  const SC_HANDLE service =
      manager ? OpenServiceW(manager, wide.c_str(), SERVICE_ALL_ACCESS) : nullptr;
  SERVICE_STATUS status{};
  const bool sent = service && ControlService(service, control, &status);
  std::printf("%lu\n", sent ? 0UL : GetLastError());
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return 0;
}

// Tries to add an instance to the host-control pipe, as a program that wanted its clients
// would; prints 0 or the error.
int squat() {
  const Handle pipe(CreateNamedPipeW(HostControlPipe::name, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 16, 64, 64, 0,
                                     nullptr));
  std::printf("%lu\n", pipe ? 0UL : GetLastError());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "send" && argc == 3) return send_raw(from_hex(argv[2]));
  if (command == "squat") return squat();
  if (command == "service-control" && argc == 4)
    return control_service(argv[2], static_cast<DWORD>(std::stoul(argv[3])));
  if (command == "hold" && argc == 4) {
    // Connections that never send, to see that they do not keep others out.
    std::vector<Handle> held;
    for (int count = std::stoi(argv[2]); count > 0; --count) {
      Handle pipe = open_pipe();
      if (pipe) held.push_back(std::move(pipe));
    }
    std::printf("held %zu\n", held.size());
    Sleep(static_cast<DWORD>(std::stoi(argv[3])) * 1000);
    return 0;
  }
  if (command == "start" && argc == 3) {
    const auto reply = request_host_control(HostControlCommand::startHost,
                                            static_cast<HostLaunchMode>(std::stoi(argv[2])));
    if (!reply) {
      std::puts("none");
      return 1;
    }
    std::printf("%u %u\n", static_cast<unsigned>(reply->status), reply->value);
    return 0;
  }
  if (command == "relay" && argc >= 4) {
    const auto request = std::string(argv[2]) == "enroll" ? HostControlCommand::enrollViewer
                                                          : HostControlCommand::removeViewer;
    std::printf("%u\n", control_service_relay_request(request, argv[3], argc > 4 ? argv[4] : ""));
    return 0;
  }
  if (command == "agent" && argc >= 3) {
    const std::string what = argv[2];
    DesktopAgentClient& client = DesktopAgentClient::instance();
    if (what == "raw") return agent_raw(argc - 3, argv + 3);
    if (what == "hold" && argc == 4) return agent_hold(std::stoi(argv[3]));
    if (what == "input" && argc == 5)
      return agent_input(static_cast<std::uint32_t>(std::stoul(argv[3])),
                         static_cast<std::uint32_t>(std::stoul(argv[4])));
    if (what == "capture") return agent_capture(argc - 3, argv + 3);
    if (what == "status") {
      // Present, available, relay owner; then available once more after allowing the locked
      // session.
      const bool present = client.agentPresent();
      const bool available = client.available();
      const bool owner = client.relayOwner();
      client.setAllowLocked(true);
      std::printf("%d %d %d %d\n", present, available, owner, client.available());
      return 0;
    }
  }
  return 2;
}
