#pragma once

#include <cstdint>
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

  // Sends one message and waits for the answer. Empty when the server is gone.
  std::optional<pelmar::Bytes> exchange(pelmar::ByteSpan message);

 private:
  std::uintptr_t socket_;
};

}  // namespace stand_in
