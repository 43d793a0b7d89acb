#include "decode/stream/video_packet_framer.h"

#include <algorithm>
#include <bit>

namespace pelmar {
namespace {

constexpr std::size_t kTimestampOffset = 1;
constexpr std::size_t kFlagOffset = 9;
constexpr std::size_t kLengthOffset = 10;
constexpr std::size_t kMaxOtherRecordBytes = 4 << 20;

ByteSpan take(ByteSpan& bytes, std::size_t wanted) {
  const ByteSpan taken = bytes.first(std::min(wanted, bytes.size()));
  bytes = bytes.subspan(taken.size());
  return taken;
}

}  // namespace

void VideoPacketFramer::feed(ByteSpan bytes, const Sink& sink) {
  while (!bytes.empty()) {
    if (!inPayload_) {
      const ByteSpan piece = take(bytes, header_.size() - headerBytes_);
      std::ranges::copy(piece, header_.begin() + headerBytes_);
      headerBytes_ += piece.size();
      if (headerBytes_ < header_.size()) return;
      beginPayload();
    }
    append(packet_.payload, take(bytes, payloadLength_ - packet_.payload.size()));
    if (packet_.payload.size() < payloadLength_) return;

    ReceiverPacket complete = std::move(packet_);
    reset();
    sink(std::move(complete));
  }
}

void VideoPacketFramer::reset() { *this = {}; }

void VideoPacketFramer::beginPayload() {
  packet_.kind = static_cast<RecordType>(header_[0]);
  packet_.timestamp =
      std::bit_cast<double>(read_big_endian<std::uint64_t>(header_, kTimestampOffset));
  packet_.flag = header_[kFlagOffset] != 0;
  payloadLength_ = read_big_endian<std::uint32_t>(header_, kLengthOffset);

  const std::size_t limit =
      packet_.kind == RecordType::picture ? kMaxAccessUnitBytes : kMaxOtherRecordBytes;
  require(is_valid_video_timestamp(packet_.timestamp) && payloadLength_ <= limit,
          "Invalid video packet header");
  packet_.payload.reserve(payloadLength_);
  inPayload_ = true;
}

}  // namespace pelmar
