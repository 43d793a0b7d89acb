#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"

namespace pelmar {

// One data channel, without WebRTC's headers. Destroying it closes the channel. It belongs to the
// thread that delivers its events.
class DataLink {
 public:
  enum class State { connecting = 0, open = 1, closing = 2, closed = 3 };

  // Each may be empty. None may throw or destroy the link.
  struct Events {
    std::function<void()> stateChanged;
    std::function<void(ByteSpan)> received;
    std::function<void()> bufferedAmountChanged;
    // A text message on a channel that takes only binary ones. Empty: text comes to received.
    std::function<void()> receivedText;
  };

  virtual ~DataLink() = default;

  virtual void listen(Events events) = 0;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual State state() const = 0;
  virtual std::uint64_t bufferedBytes() const = 0;
  // As one binary message.
  virtual bool send(ByteSpan bytes) = 0;
  virtual bool sendText(std::string_view text) = 0;
  virtual void close() = 0;

  bool isOpen() const { return state() == State::open; }
  bool isFinished() const { return state() >= State::closing; }
};

}  // namespace pelmar
