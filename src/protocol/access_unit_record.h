#pragma once

#include <array>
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

// Appends the header to any vector of bytes. The caller appends the payload, which thus is copied
// only once.
template <typename Target>
void write_access_unit_record(Target& target, const AccessUnitRecord& record) {
  require(record.payloadBytes <= kMaxAccessUnitBytes, "Video access unit too large");
  std::array<std::uint8_t, kRecordHeaderBytes> header{};
  header[0] = static_cast<std::uint8_t>(record.type);
  write_big_endian(header, 1, std::bit_cast<std::uint64_t>(record.unixSeconds));
  header[9] = record.key ? 1 : 0;
  write_big_endian(header, 10, static_cast<std::uint32_t>(record.payloadBytes));
  target.insert(target.end(), header.begin(), header.end());
}

}  // namespace pelmar
