#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"

// The messages of the three video channels. Each begins with the stream's offer id, by which the
// viewer tells what is left of an earlier stream. See docs/video.md.
namespace pelmar {

constexpr std::size_t kOfferIdBytes = 36;
constexpr std::size_t kRealtimeChunkBytes = 1100;
constexpr std::size_t kMaxRealtimeFrameBytes = 4 << 20;
constexpr std::size_t kS2ChunkBytes = 1024;
constexpr std::size_t kMaxS2UnitBytes = 8 << 20;

// Overwrites `message`, so that one buffer can serve a whole stream.
void write_reliable_fragment(Bytes& message, std::string_view offerID, ByteSpan slice);

struct RealtimeFrame {
  std::uint64_t sequence = 0;
  bool key = false;
  ByteSpan bytes;
};

// `offset` is a multiple of kRealtimeChunkBytes within the frame.
Bytes realtime_chunk(std::string_view offerID, const RealtimeFrame& frame, std::size_t offset);
// Padding of the size of the largest chunk, by which the link is measured.
Bytes realtime_probe(std::string_view offerID);

struct S2Unit {
  std::uint64_t id = 0;
  // The bytes of all units so far, this one included.
  std::uint64_t streamEnd = 0;
  bool key = false;
  double deadlineSeconds = 0;
  ByteSpan bytes;
};

// The chunks of one unit, back to back in one buffer, which the next unit reuses: a fresh block of
// a unit's size would cost the heap many page faults.
class S2Chunks {
 public:
  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  ByteSpan operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return ByteSpan(bytes_).subspan(begin, ends_[index] - begin);
  }
  // Keeps the buffer.
  void clear() { ends_.clear(); }

 private:
  friend bool split_frame_chunks(std::string_view offerID, const S2Unit& unit, S2Chunks& chunks);

  // Longer than the chunks: it only ever grows.
  Bytes bytes_;
  std::vector<std::size_t> ends_;
};

// Replaces `chunks` with the unit's, in sending order: eight data chunks, their parity, and so on.
// False, and `chunks` is empty, for an invalid unit.
bool split_frame_chunks(std::string_view offerID, const S2Unit& unit, S2Chunks& chunks);

}  // namespace pelmar
