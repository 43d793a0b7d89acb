#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

constexpr std::size_t kMaxSignalBytes = 262'144;

// Which family of the service's routes a socket belongs to. A message names the one it is for.
enum class Transport { account, direct };

// What a signal route needs of its socket.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual void send(const Json& message, Transport transport) = 0;
  // Whether the socket failed with a message that may or may not have arrived.
  virtual bool deliveryUncertain() const = 0;
};

// The one send in flight of a socket, and how long it may take. Not thread-safe.
class SendTimer {
 public:
  static constexpr Seconds kLongestSend{5};

  bool inFlight() const { return startedAt_.has_value(); }
  void start(TimePoint now) { startedAt_ = now; }
  void finish() { startedAt_.reset(); }
  // Throws AccountTransportError "Account signaling timed out" once the send has taken too long.
  void check(TimePoint now) const;

 private:
  std::optional<TimePoint> startedAt_;
};

// A WebSocket that carries JSON. Only construction waits for the network: a thread of its own
// moves the messages. A failed socket stays failed, and its owner makes a new one. Thread-safe.
class Socket : public SignalSocket {
 public:
  // Throws SocketUpgradeRejected when the service refuses, AccountTransportError when it is away.
  Socket(const std::string& path, const std::wstring& headers, std::size_t maxMessageBytes,
         Transport transport);
  ~Socket() override;

  void send(const Json& message, Transport transport) override;

  // What has arrived, oldest first. Throws the socket's failure once nothing is left before it.
  std::vector<Json> takeReceived();

  // Waits until all that is queued has left, the socket has failed, or the time is up.
  void waitUntilSent(Milliseconds limit);

  // Whether the service sent a close frame, and its status (0 when none).
  bool isClosed() const;
  std::uint16_t closeStatus() const;

  bool deliveryUncertain() const override;

 private:
  class Pump;

  Transport transport_;
  std::unique_ptr<Pump> pump_;
};

}  // namespace pelmar
