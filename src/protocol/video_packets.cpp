#include "protocol/video_packets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace pelmar {
namespace {

constexpr std::size_t kRealtimeMessageBytes = 1156;
constexpr std::size_t kS2MessageBytes = 1092;
constexpr std::size_t kS2GroupChunks = 8;
constexpr std::uint8_t kS2ParityFlag = 1;
constexpr std::uint8_t kS2KeyFlag = 2;

Bytes begin_message(std::string_view offerID, std::string_view magic, std::size_t capacity) {
  Bytes message;
  message.reserve(capacity);
  append(message, bytes_of(offerID));
  append(message, bytes_of(magic));
  return message;
}

ByteSpan slice_at(ByteSpan bytes, std::size_t offset, std::size_t limit) {
  return bytes.subspan(offset, std::min(limit, bytes.size() - offset));
}

bool is_valid(const S2Unit& unit) {
  return !unit.bytes.empty() && unit.bytes.size() <= kMaxS2UnitBytes && unit.id != 0 &&
         unit.id != std::numeric_limits<std::uint64_t>::max() &&
         unit.streamEnd >= unit.bytes.size() && unit.deadlineSeconds >= 0.15 &&
         unit.deadlineSeconds <= (unit.key ? 2.0 : 0.25);
}

}  // namespace

void write_reliable_fragment(Bytes& message, std::string_view offerID, ByteSpan slice) {
  message.clear();
  append(message, bytes_of(offerID));
  append(message, slice);
}

Bytes realtime_chunk(std::string_view offerID, const RealtimeFrame& frame, std::size_t offset) {
  Bytes message = begin_message(offerID, "RV\x01", kRealtimeMessageBytes);
  message.push_back(frame.key ? 1 : 0);
  append_big_endian(message, frame.sequence);
  append_big_endian(message, static_cast<std::uint32_t>(frame.bytes.size()));
  append_big_endian(message, static_cast<std::uint32_t>(offset));
  append(message, slice_at(frame.bytes, offset, kRealtimeChunkBytes));
  return message;
}

Bytes realtime_probe(std::string_view offerID) {
  Bytes message = begin_message(offerID, "PPB1", kRealtimeMessageBytes);
  message.resize(kRealtimeMessageBytes);
  return message;
}

bool split_frame_chunks(std::string_view offerID, const S2Unit& unit, S2Chunks& chunks) {
  chunks.clear();
  if (!is_valid(unit)) return false;
  const std::size_t count = (unit.bytes.size() + kS2ChunkBytes - 1) / kS2ChunkBytes;
  const std::size_t groups = (count + kS2GroupChunks - 1) / kS2GroupChunks;
  const std::size_t header = kS2MessageBytes - kS2ChunkBytes;
  // Every chunk's header, the unit's bytes, and a full chunk of parity for each group.
  const std::size_t size = (count + groups) * header + unit.bytes.size() + groups * kS2ChunkBytes;
  if (chunks.bytes_.size() < size) chunks.bytes_.resize(size);
  chunks.ends_.reserve(count + groups);
  std::uint8_t* out = chunks.bytes_.data();
  const auto put = [&out](const void* bytes, std::size_t size) {
    std::memcpy(out, bytes, size);
    out += size;
  };
  const auto number = [&put](auto value) {
    std::array<std::uint8_t, sizeof value> bytes{};
    for (std::size_t i = 0; i < sizeof value; ++i) {
      bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof value - 1 - i)));
    }
    put(bytes.data(), bytes.size());
  };
  const auto deadline = static_cast<std::uint16_t>(std::ceil(unit.deadlineSeconds * 1000));
  const auto begin = [&](std::size_t index, std::uint8_t flags) {
    put(offerID.data(), offerID.size());
    put("S2V1", 4);
    number(unit.id);
    number(unit.streamEnd);
    number(static_cast<std::uint32_t>(unit.bytes.size()));
    number(static_cast<std::uint16_t>(index));
    number(static_cast<std::uint16_t>(count));
    number(deadline);
    const std::array<std::uint8_t, 2> tail{
        static_cast<std::uint8_t>(flags | (unit.key ? kS2KeyFlag : 0)), 0};
    put(tail.data(), tail.size());
  };
  const auto end = [&] {
    chunks.ends_.push_back(static_cast<std::size_t>(out - chunks.bytes_.data()));
  };
  for (std::size_t first = 0; first < count; first += kS2GroupChunks) {
    std::array<std::uint64_t, kS2ChunkBytes / 8> parity{};
    for (std::size_t index = first; index < std::min(first + kS2GroupChunks, count); ++index) {
      const ByteSpan data = slice_at(unit.bytes, index * kS2ChunkBytes, kS2ChunkBytes);
      begin(index, 0);
      if (data.size() == kS2ChunkBytes) {
        // Copied and added to the parity in one pass, a word at a time.
        for (std::size_t at = 0; at < parity.size(); ++at) {
          std::uint64_t word = 0;
          std::memcpy(&word, data.data() + at * 8, 8);
          parity[at] ^= word;
          std::memcpy(out + at * 8, &word, 8);
        }
        out += kS2ChunkBytes;
      } else {
        std::array<std::uint64_t, kS2ChunkBytes / 8> partial{};
        std::memcpy(partial.data(), data.data(), data.size());
        for (std::size_t at = 0; at < parity.size(); ++at) parity[at] ^= partial[at];
        put(data.data(), data.size());
      }
      end();
    }
    begin(first, kS2ParityFlag);
    put(parity.data(), kS2ChunkBytes);
    end();
  }
  return true;
}

}  // namespace pelmar
