#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/handles.h"
#include "ipc/desktop_agent.h"

// The application's side of the desktop agent's pipe: whether the agent can serve this session
// now, the input that goes through it, and a second connection for region captures.
namespace pelmar {

class DesktopAgentClient {
 public:
  struct Connection {
    std::mutex mutex;
    Handle pipe;
    // No connection attempt before this time, in microseconds of the monotonic clock.
    std::int64_t retryAfter = 0;
  };

  static DesktopAgentClient& instance();

  // The caller holds the connection's mutex. True while it holds an open, verified pipe.
  bool connect(Connection& connection);

  enum TransactResult : int { kReplied = 0, kNotConnected = 1, kFailed = 2 };
  // The caller holds the connection's mutex. A reply must be exactly `replySize` bytes and begin
  // with the magic; anything else closes the connection.
  int transact(Connection& connection, DesktopAgentCommand command, const void* payload,
               std::uint32_t length, void* reply, std::uint32_t replySize, DWORD timeoutMs);

  // Whether the agent can see and inject into this session's input desktop now.
  bool available();
  // Whether the agent answers at all.
  bool agentPresent();
  bool relayOwner();
  void setAllowLocked(bool allow);
  // SendInput's contract: the number of records injected.
  std::uint32_t sendInput(std::uint32_t count, const INPUT* inputs, int size);
  // The viewer's input: to the enrollment prompt while it is shown, and only its plain pointer
  // moves on to Windows; else as `sendInput`. While the prompt is shown every record counts.
  std::uint32_t relayInput(std::uint32_t count, const INPUT* inputs, int size);

  // The enrollment prompt that the application draws in place of the secure desktop: whether it
  // is shown, and where its input goes.
  struct Prompt {
    bool (*visible)() = nullptr;
    void (*handleInput)(const INPUT* inputs, std::uint32_t count) = nullptr;
    // The prompt drawn for the rectangle: top-down BGRA rows of 4 × width bytes, or null.
    const void* (*render)(const DesktopAgentRect& rect) = nullptr;
  };
  static void setPrompt(Prompt prompt);
  static bool promptVisible();

  // A picture of the input desktop's rectangle while it is not this process's: the prompt's while
  // it is shown, else the agent's, readable until the next call. Never throws on agent trouble.
  struct SecureFrame {
    const void* pixels = nullptr;
    std::uint32_t strideBytes = 0;
  };
  std::optional<SecureFrame> secureDesktopFrame(const DesktopAgentRect& rect);

  Connection controlConnection;
  Connection captureConnection;

  // Used only by the capture path.
  struct AgentCaptureSection {
    Handle section;
    MappedView view;
    std::size_t viewBytes = 0;
  } capture;

  ~DesktopAgentClient();

 private:
  DesktopAgentClient() = default;
  // Sends one message on an open pipe; the reply's byte count, or -1 after closing the pipe.
  long exchange(Connection& connection, const void* request, std::uint32_t bytes, void* reply,
                std::uint32_t replySize, DWORD timeoutMs);
  bool hello(DesktopAgentHello& reply);

  std::int64_t cacheExpiry = 0;
  bool cachedAvailable = false;
  bool cachedRelayOwner = false;
  bool allowLocked = false;
};

// The injector's way out for every record of the viewer's.
std::uint32_t agent_send_input(std::uint32_t count, const INPUT* inputs, int size);

// Whether input can be injected now: the input desktop is this process's own, or the agent can
// reach it.
bool input_desktop_reachable();
// Whether the input desktop can be captured now, by this process or by the agent.
bool capture_desktop_available();

}  // namespace pelmar
