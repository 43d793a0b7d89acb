#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>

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

  // What draws the enrollment prompt tells the client whether it is showing; the application then
  // answers the secure desktop itself.
  using PromptVisible = bool (*)();
  static void setPromptVisible(PromptVisible visible);

  Connection controlConnection;
  Connection captureConnection;

  // Used only by the capture path.
  struct CaptureSection {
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

  std::int64_t cacheExpiry_ = 0;
  bool cachedAvailable_ = false;
  bool cachedRelayOwner_ = false;
  bool allowLocked_ = false;
};

// Whether input can be injected now: the input desktop is this process's own, or the agent can
// reach it.
bool input_desktop_reachable();

}  // namespace pelmar
