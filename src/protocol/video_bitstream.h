#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

// The little of H.264 and HEVC that host and viewer have to understand.
namespace pelmar {

enum class VideoCodec { hevc, h264 };

constexpr std::size_t kMaxAccessUnitBytes = 32 << 20;
constexpr std::size_t kMaxParameterSetBytes = 16'384;

// The first three are in the order in which a decoder needs them.
enum class NalKind { vps, sps, pps, idrPicture, picture, other, invalid };

constexpr bool is_parameter_set(NalKind kind) { return kind <= NalKind::pps; }
constexpr bool is_picture(NalKind kind) {
  return kind == NalKind::idrPicture || kind == NalKind::picture;
}

// `nal` has at least two bytes. H.264's data partitions (types 2 to 4) count as pictures.
NalKind classify_nal(ByteSpan nal, VideoCodec codec);

// Both check an access unit whose NAL units have length prefixes of 1, 2 or 4 bytes, and say
// whether it holds an IDR picture. Parameter sets travel apart from pictures, so they are refused.
// After a throw `output` may hold a part of the unit.
bool length_prefixed_to_annex_b(ByteSpan unit, std::size_t prefixBytes, Bytes& output,
                                VideoCodec codec);
bool check_length_prefixed_unit(ByteSpan unit, std::size_t prefixBytes, VideoCodec codec);

// What a sequence parameter set says of the picture. Sizes are in luma samples.
struct SequenceFormat {
  bool operator==(const SequenceFormat&) const = default;

  // 0 is monochrome, 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4.
  std::uint32_t chromaFormatIdc = 1;
  // Before cropping.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t cropLeft = 0;
  std::uint32_t cropRight = 0;
  std::uint32_t cropTop = 0;
  std::uint32_t cropBottom = 0;
  std::uint32_t bitDepthLumaMinus8 = 0;
  std::uint32_t bitDepthChromaMinus8 = 0;
};

// `nal` includes its header. Empty for anything unexpected.
std::optional<SequenceFormat> parse_avc_sps(ByteSpan nal);
std::optional<SequenceFormat> parse_hevc_sps(ByteSpan nal);

}  // namespace pelmar
