#pragma once

#include <bit>

#include "base/error.h"
#include "protocol/video_bitstream.h"

// The video stream is a sequence of records, each a header and a payload. See docs/video.md.
namespace pelmar {

enum class RecordType : std::uint8_t { parameterSets = 0, picture = 1 };

constexpr std::size_t kRecordHeaderBytes = 14;
// In front of each NAL unit of a picture record.
constexpr std::size_t kNalLengthBytes = 4;

struct AccessUnitRecord {
  RecordType type = RecordType::picture;
  double unixSeconds = 0;
  // An IDR picture. Always set for parameter sets.
  bool key = false;
  std::size_t payloadBytes = 0;
};

// Appends the header. The caller appends the payload, which thus is copied only once.
inline void write_access_unit_record(Bytes& target, const AccessUnitRecord& record) {
  require(record.payloadBytes <= kMaxAccessUnitBytes, "Video access unit too large");
  target.push_back(static_cast<std::uint8_t>(record.type));
  append_big_endian(target, std::bit_cast<std::uint64_t>(record.unixSeconds));
  target.push_back(record.key ? 1 : 0);
  append_big_endian(target, static_cast<std::uint32_t>(record.payloadBytes));
}

}  // namespace pelmar
