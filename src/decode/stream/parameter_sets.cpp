/*
 * Checks a configuration record and keeps its parameter sets, then rewrites length-prefixed
 * pictures with start codes for a decoder. The constructor of ParameterSets throws unless the
 * whole record fits the codec, so a finished object can be used without further checks.
 * decoder_input takes the prefix size from it to convert a picture, and puts the sets in front
 * when decoding begins.
 */
#include "decode/stream/parameter_sets.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxUnits = 8;
constexpr std::size_t kAnnexBSpareBytes = 8192;
constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

// Cuts one unit off the front of `rest` and moves `rest` past it: {0, 3, 0x40, 1, 9} gives the
// last three bytes and leaves nothing. The result is a view into the record, so it must be copied
// to outlive it.
ByteSpan take_unit(ByteSpan& rest) {
  require(rest.size() >= 2, "Truncated HEVC parameters");
  const std::size_t length = read_big_endian<std::uint16_t>(rest);
  // The check above keeps `rest.size() - 2` from wrapping round.
  require(length >= 2 && length <= rest.size() - 2, "Invalid HEVC parameter length");
  const ByteSpan unit = rest.subspan(2, length);
  rest = rest.subspan(2 + length);
  return unit;
}

}  // namespace

ParameterSets::ParameterSets(ByteSpan record, VideoCodec codec) {
  const bool hevc = codec == VideoCodec::hevc;
  const std::size_t kindsNeeded = hevc ? 3 : 2;
  require(record.size() >= 2 && (record[0] == 1 || record[0] == 2 || record[0] == 4) &&
              record[1] >= kindsNeeded && record[1] <= kMaxUnits,
          "Invalid HEVC parameters");
  nalLengthSize = record[0];

  // Kinds are counted apart from units, so a kind may come twice, but VPS, SPS, SPS makes two
  // kinds where HEVC needs three.
  std::set<NalKind> kinds;
  ByteSpan rest = record.subspan(2);
  while (units.size() < record[1]) {
    const ByteSpan unit = take_unit(rest);
    const NalKind kind = classify_nal(unit, codec);
    require(kind != NalKind::invalid, hevc ? "Invalid HEVC NAL header" : "Invalid AVC NAL header");
    require(is_parameter_set(kind), "Unexpected HEVC parameter NAL");
    kinds.insert(kind);
    units.push_back(to_bytes(unit));
  }
  require(rest.empty() && kinds.size() == kindsNeeded, "Incomplete HEVC parameter set");
}

Bytes ParameterSets::annexB() const {
  Bytes bytes;
  for (const Bytes& unit : units) {
    append(bytes, kStartCode);
    append(bytes, unit);
  }
  return bytes;
}

AnnexBUnit annex_b_access_unit(ByteSpan unit, std::size_t nalLengthSize, VideoCodec codec) {
  AnnexBUnit result;
  // A 4-byte start code is longer than a 1- or 2-byte length, so the output can outgrow the input.
  result.bytes.reserve(std::min(unit.size(), kMaxAccessUnitBytes) + kAnnexBSpareBytes);
  result.idr = length_prefixed_to_annex_b(unit, nalLengthSize, result.bytes, codec);
  return result;
}

std::optional<AnnexBUnit> decoder_input(ByteSpan unit, const ParameterSets& sets, VideoCodec codec,
                                        bool started) {
  AnnexBUnit input = annex_b_access_unit(unit, sets.nalLengthSize, codec);
  if (started) return input;
  if (!input.idr) return std::nullopt;
  const Bytes prefix = sets.annexB();
  input.bytes.insert(input.bytes.begin(), prefix.begin(), prefix.end());
  return input;
}

}  // namespace pelmar
