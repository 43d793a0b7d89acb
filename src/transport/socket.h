#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

constexpr std::size_t kMaxSignalBytes = 262'144;

// Which family of the service's routes a socket belongs to. A message names the one it is for.
enum class Transport { account, direct };

// A WebSocket that carries JSON. Only construction waits for the network: a thread of its own
// moves the messages. A failed socket stays failed, and its owner makes a new one. Thread-safe.
class Socket {
 public:
  // Throws SocketUpgradeRejected when the service refuses, AccountTransportError when it is away.
  Socket(const std::string& path, const std::wstring& headers, std::size_t maxMessageBytes,
         Transport transport);
  ~Socket();

  void send(const Json& message, Transport transport);

  // What has arrived, oldest first. Throws the socket's failure once nothing is left before it.
  std::vector<Json> takeReceived();

  // Waits until all that is queued has left, the socket has failed, or the time is up.
  void waitUntilSent(Milliseconds limit);

  // Whether the service sent a close frame, and its status (0 when none).
  bool isClosed() const;
  std::uint16_t closeStatus() const;

  // Whether the socket failed with a message that may or may not have arrived.
  bool deliveryUncertain() const;

 private:
  class Pump;

  Transport transport_;
  std::unique_ptr<Pump> pump_;
};

}  // namespace pelmar
