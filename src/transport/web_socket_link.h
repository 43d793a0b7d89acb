#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/clock.h"
#include "transport/service_connection.h"

namespace pelmar {

// One asynchronous WinHTTP WebSocket, with its callbacks turned into a queue of events. A blocking
// one will not do: closing its handle does not end a receive. One thread at a time, but for wake.
class WebSocketLink {
 public:
  struct Event {
    DWORD status = 0;
    HINTERNET handle = nullptr;
    WINHTTP_WEB_SOCKET_STATUS read{};
    DWORD error = 0;
  };

  // Returns once the upgrade is done.
  WebSocketLink(const std::string& path, const std::wstring& headers);
  ~WebSocketLink() { close(); }

  // Each completes with an event; until then, or until close, the memory must stay.
  void startReceive(std::span<char> buffer);
  void startSend(std::span<char> text);

  // Returns early on an event or a wake.
  std::deque<Event> waitForEvents(Milliseconds limit);
  void wake();

  std::uint16_t closeStatus() const;

  // No callback comes after it.
  void close();

 private:
  struct EventQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> events;
    bool woken = false;
  };

  friend void CALLBACK socket_status_callback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                              void* details, DWORD detailBytes) noexcept;

  void upgrade(HINTERNET request, const std::wstring& headers);
  void wait_for_status(DWORD status);
  void close_and_wait(WinHttpHandle handle);

  // Shared with a running callback.
  const std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  ServiceConnection connection_{ServiceConnection::Mode::asynchronous};
  WinHttpHandle socket_;
};

// WinHTTP's status callback of a link: queues the notifications that the link waits for. The
// context is the link.
void CALLBACK socket_status_callback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                     void* details, DWORD detailBytes) noexcept;

// Traces WinHTTP's error and throws AccountTransportError.
[[noreturn]] void throw_socket_failure(DWORD error, const char* message);

}  // namespace pelmar
