#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "protocol/data_link.h"

namespace pelmar {

// What a data channel still holds to send, counted on the thread that sends, so that a look
// waits for no other thread. Every send adds its size, accepted or not, as the channel itself
// counts it; each drain that the channel reports takes off the bytes it names. The channel
// reports when a good step has left and when it has emptied, so the count is never below what
// the channel holds and comes back to it at each report. Counting has to start before the first
// send.
class BufferedCount {
 public:
  void sent(std::uint64_t bytes) { bytes_ = bytes > kMost - bytes_ ? kMost : bytes_ + bytes; }
  void drained(std::uint64_t bytes) { bytes_ -= std::min(bytes, bytes_); }

  // A closed channel holds nothing, whatever was left of the count.
  std::uint64_t bytes(DataLink::State state) const {
    return state == DataLink::State::closed ? 0 : bytes_;
  }

 private:
  static constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t bytes_ = 0;
};

}  // namespace pelmar
