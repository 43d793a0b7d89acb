// Talks to the control service's host-control pipe: raw messages, or through the application's
// own client.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/handles.h"
#include "ipc/host_control.h"

using namespace pelmar;

namespace {

constexpr DWORD kAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// Waits up to 10 s while every instance is taken.
Handle open_pipe() {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (;;) {
    Handle pipe(CreateFileW(kHostControlPipe, kAccess, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    const DWORD error = GetLastError();
    if (pipe || GetTickCount64() > deadline) return pipe;
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(kHostControlPipe, 250);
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "send" && argc == 3) return send_raw(from_hex(argv[2]));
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
  return 2;
}
