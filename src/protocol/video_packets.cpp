#include "protocol/video_packets.h"

#include <algorithm>
#include <array>
#include <cmath>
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

std::vector<Bytes> s2_chunks(std::string_view offerID, const S2Unit& unit) {
  if (!is_valid(unit)) return {};
  const std::size_t count = (unit.bytes.size() + kS2ChunkBytes - 1) / kS2ChunkBytes;
  std::vector<Bytes> chunks;
  const auto add = [&](std::size_t index, std::uint8_t flags, ByteSpan payload) {
    Bytes& message = chunks.emplace_back(begin_message(offerID, "S2V1", kS2MessageBytes));
    append_big_endian(message, unit.id);
    append_big_endian(message, unit.streamEnd);
    append_big_endian(message, static_cast<std::uint32_t>(unit.bytes.size()));
    append_big_endian(message, static_cast<std::uint16_t>(index));
    append_big_endian(message, static_cast<std::uint16_t>(count));
    append_big_endian(message, static_cast<std::uint16_t>(std::ceil(unit.deadlineSeconds * 1000)));
    message.push_back(flags | (unit.key ? kS2KeyFlag : 0));
    message.push_back(0);
    append(message, payload);
  };
  for (std::size_t first = 0; first < count; first += kS2GroupChunks) {
    std::array<std::uint8_t, kS2ChunkBytes> parity{};
    for (std::size_t index = first; index < std::min(first + kS2GroupChunks, count); ++index) {
      const ByteSpan data = slice_at(unit.bytes, index * kS2ChunkBytes, kS2ChunkBytes);
      for (std::size_t at = 0; at < data.size(); ++at) parity[at] ^= data[at];
      add(index, 0, data);
    }
    add(first, kS2ParityFlag, parity);
  }
  return chunks;
}

}  // namespace pelmar
