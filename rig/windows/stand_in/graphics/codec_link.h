#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"

namespace stand_in {

// A connection to the PC's codec server, rig/pc/codec_server.py. One thread at a time.
class CodecLink {
 public:
  CodecLink();
  CodecLink(const CodecLink&) = delete;
  CodecLink& operator=(const CodecLink&) = delete;
  ~CodecLink();

  // Sends one message and waits for the answer. Empty when the server is gone. `onLate` is called,
  // while the answer is still awaited, once `patience` milliseconds have passed without it.
  std::optional<pelmar::Bytes> exchange(pelmar::ByteSpan message, unsigned patience = 0,
                                        const std::function<void()>& onLate = {});

 private:
  std::uintptr_t socket_;
};

}  // namespace stand_in
