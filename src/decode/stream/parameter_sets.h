#pragma once

#include <optional>
#include <vector>

#include "protocol/video_bitstream.h"

namespace pelmar {

// The checked content of a configuration record.
struct ParameterSets {
  ParameterSets() = default;
  // Throws unless the record is whole and has every set that the codec needs.
  ParameterSets(ByteSpan record, VideoCodec codec);

  bool operator==(const ParameterSets&) const = default;

  // Every unit behind a start code.
  Bytes annexB() const;

  // Of the prefix before each NAL unit of the pictures that follow: 1, 2 or 4 bytes.
  std::size_t nalLengthSize = 4;
  std::vector<Bytes> units;
};

struct AnnexBUnit {
  Bytes bytes;
  bool idr = false;
};

AnnexBUnit annex_b_access_unit(ByteSpan unit, std::size_t nalLengthSize, VideoCodec codec);

// What to give a decoder for this access unit. One that has not started can only begin with an
// IDR picture, which gets the parameter sets in front; for any other the result is empty.
std::optional<AnnexBUnit> decoder_input(ByteSpan unit, const ParameterSets& sets, VideoCodec codec,
                                        bool started);

// Both decoders count time in units of 100 ns.
constexpr std::int64_t kDecoderTicksPerSecond = 10'000'000;

constexpr std::int64_t decoder_ticks(double seconds) {
  return static_cast<std::int64_t>(seconds * kDecoderTicksPerSecond);
}

}  // namespace pelmar
