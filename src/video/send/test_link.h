#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "protocol/data_link.h"

// For the send paths' tests only.
namespace pelmar {

// An open, unordered channel that keeps every message it takes. Its buffer fills with what is
// sent and empties only as the test drains it, at a link's capacity or all at once.
struct TestLink final : DataLink {
  void listen(Events) override {}
  std::string label() const override { return {}; }
  bool ordered() const override { return false; }
  State state() const override { return State::open; }
  std::uint64_t bufferedBytes() const override { return static_cast<std::uint64_t>(buffered); }
  bool send(ByteSpan bytes) override {
    if (!accepts) return false;
    messages.push_back(to_bytes(bytes));
    buffered += static_cast<double>(bytes.size());
    maxBuffered = std::max(maxBuffered, buffered);
    return true;
  }
  bool sendText(std::string_view) override { return false; }
  void close() override {}
  void drain(std::int64_t bitsPerSecond, Microseconds elapsed) {
    buffered = std::max(0.0, buffered - static_cast<double>(bitsPerSecond) / 8 *
                                            static_cast<double>(elapsed.count()) / 1e6);
  }

  std::vector<Bytes> messages;
  double buffered = 0;
  double maxBuffered = 0;
  bool accepts = true;
};

// A big-endian number of `size` bytes at `offset` of a packet.
inline std::uint64_t read_number(const Bytes& message, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | message.at(offset + i);
  return value;
}

}  // namespace pelmar
