/*
 * Repacks an encoder's Annex B output into stream records. split cuts the buffer at its start
 * codes, stores parameter sets in parameterSets_ and returns the other NALs; packAccessUnit writes
 * those with length prefixes and puts the stored sets before a key picture. The sets last from
 * call to call, so an IDR picture can use ones that came earlier. The format queries read the same
 * stored SPS, while a sequence header without a start code is judged as a decoder configuration
 * record and stores nothing.
 */
#include "video/encode/access_unit.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/access_unit_record.h"

namespace pelmar {
namespace {

constexpr std::size_t kStartCodeBytes = 3;
constexpr std::size_t kSps = static_cast<std::size_t>(NalKind::sps);

// The offset of the first 00 00 01, or the size. Every byte of the video passes through here, so
// it looks at 64 bytes at once for two zeros in a row, which slice data seldom holds.
std::size_t find_start_code(ByteSpan bytes) {
  const std::uint8_t* const data = bytes.data();
  const std::size_t size = bytes.size();
  // The bound covers all three bytes, so a candidate at the end of a block may look into the next
  // one.
  const auto starts_at = [&](std::size_t at) {
    return at + 2 < size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  std::size_t at = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = 64;
  const __m128i zero = _mm_setzero_si128();
  for (; at + kBlock <= size; at += kBlock) {
    const auto* const block = reinterpret_cast<const __m128i*>(data + at);
    const __m128i parts[] = {_mm_loadu_si128(block), _mm_loadu_si128(block + 1),
                             _mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)};
    // Most blocks hold no zero at all.
    const __m128i least =
        _mm_min_epu8(_mm_min_epu8(parts[0], parts[1]), _mm_min_epu8(parts[2], parts[3]));
    // The smallest of four bytes is zero exactly when one of them is, so a single comparison
    // clears all 64.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) == 0) continue;
    // Bit n stands for byte n of the block. Zeros at bytes 5 and 6 set bits 5 and 6; shifted right
    // by one, bit 6 lands on bit 5 and the block counts as holding a pair.
    std::uint64_t zeros = 0;
    for (int part = 0; part < 4; ++part) {
      const int isZero = _mm_movemask_epi8(_mm_cmpeq_epi8(parts[part], zero));
      zeros |= std::uint64_t{static_cast<std::uint16_t>(isZero)} << 16 * part;
    }
    // The last zero may begin a pair with the next block's first byte.
    if ((zeros & (zeros >> 1 | std::uint64_t{1} << 63)) == 0) continue;
    // A pair of zeros is only a hint, since the 1 may be missing; then the search goes on with the
    // next block.
    for (std::size_t candidate = at; candidate < at + kBlock; ++candidate) {
      if (starts_at(candidate)) return candidate;
    }
  }
#endif
  // Takes the last bytes that fill no block, or the whole buffer without SSE2.
  for (; at < size; ++at) {
    if (starts_at(at)) return at;
  }
  return size;
}

void add(RecordBytes& records, ByteSpan bytes) {
  records.insert(records.end(), bytes.begin(), bytes.end());
}

bool has_format(ByteSpan sps, std::uint32_t chromaFormatIdc, std::uint32_t bitDepth) {
  const auto format = parse_hevc_sps(sps);
  // The stream stores depths less 8, so 10 bits compare as 2. bitDepth must be at least 8 or the
  // unsigned subtraction wraps.
  return format && format->chromaFormatIdc == chromaFormatIdc &&
         format->bitDepthLumaMinus8 == bitDepth - 8 && format->bitDepthChromaMinus8 == bitDepth - 8;
}

// `record` is an HEVC decoder configuration record (ISO/IEC 14496-15).
bool announces_main10(ByteSpan record) {
  constexpr std::size_t kArrayCountOffset = 22;
  constexpr int kSpsType = 33;
  if (record.size() <= kArrayCountOffset || record[0] != 1) return false;
  ByteSpan rest = record.subspan(kArrayCountOffset + 1);
  bool hasSps = false;
  // Each array holds a type byte, a 16-bit count and that many NALs, each after a 16-bit length.
  // Every length is checked against what is left before it is used.
  for (int arrays = record[kArrayCountOffset]; arrays > 0; --arrays) {
    if (rest.size() < 3) return false;
    const int type = rest[0] & 0x3F;
    int count = read_big_endian<std::uint16_t>(rest, 1);
    for (rest = rest.subspan(3); count > 0; --count) {
      if (rest.size() < 2) return false;
      const std::size_t length = read_big_endian<std::uint16_t>(rest);
      if (length < 2 || length > rest.size() - 2) return false;
      const ByteSpan nal = rest.subspan(2, length);
      // The type in the NAL's own header must match its array's, and one SPS that is not 4:2:0
      // with 10 bits refuses the whole record.
      if ((nal[0] >> 1 & 0x3F) != type || (type == kSpsType && !has_format(nal, 1, 10)))
        return false;
      hasSps |= type == kSpsType;
      rest = rest.subspan(2 + length);
    }
  }
  // A record without an SPS or with bytes left over is refused.
  return hasSps && rest.empty();
}

}  // namespace

bool begins_with_start_code(ByteSpan bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zeros inside the literals, where a plain C string would end at the
  // first.
  return text_of(bytes).starts_with("\0\0\1"sv) || text_of(bytes).starts_with("\0\0\0\1"sv);
}

// The returned spans point into annexB and last only as long as it does. Parameter sets are
// copied, because they are needed after the call.
std::vector<ByteSpan> AccessUnitPacker::split(ByteSpan annexB) {
  require(!annexB.empty() && annexB.size() <= kMaxAccessUnitBytes, "Invalid video output size");
  require(begins_with_start_code(annexB), "Hardware video output is not Annex B");
  std::vector<ByteSpan> others;
  // The first search gives 0 or, for a four-byte start code, 1.
  for (ByteSpan rest = annexB.subspan(find_start_code(annexB)); !rest.empty();) {
    rest = rest.subspan(kStartCodeBytes);
    // The NAL runs up to the next 00 00 01, so the extra zero of a four-byte start code first
    // counts as its tail and is trimmed below.
    ByteSpan nal = rest.first(find_start_code(rest));
    rest = rest.subspan(nal.size());
    while (!nal.empty() && nal.back() == 0) nal = nal.first(nal.size() - 1);
    require(nal.size() >= 2, "Invalid video NAL");

    const NalKind kind = classify_nal(nal, codec_);
    require(kind != NalKind::invalid, "Invalid video NAL header");
    if (is_parameter_set(kind)) {
      require(nal.size() <= kMaxParameterSetBytes, "video parameters too large");
      parameterSets_[static_cast<std::size_t>(kind)] = to_bytes(nal);
    } else {
      others.push_back(nal);
    }
  }
  return others;
}

Bytes AccessUnitPacker::parameterSetPayload() const {
  // H.264 has no set before the SPS, so its list starts there and the count written below is
  // smaller.
  const auto sets = std::span(parameterSets_).subspan(codec_ == VideoCodec::h264 ? kSps : 0);
  Bytes payload = {kNalLengthBytes, static_cast<std::uint8_t>(sets.size())};
  for (const Bytes& set : sets) {
    require(!set.empty(), "Video IDR missing parameter sets");
    append_big_endian(payload, static_cast<std::uint16_t>(set.size()));
    append(payload, set);
  }
  return payload;
}

PelmarStreamAccessUnit AccessUnitPacker::packAccessUnit(ByteSpan annexB,
                                                        std::int64_t unixMilliseconds) {
  const std::vector<ByteSpan> nals = split(annexB);
  PelmarStreamAccessUnit unit;
  bool hasPicture = false;
  std::size_t pictureBytes = 0;
  for (const ByteSpan nal : nals) {
    const NalKind kind = classify_nal(nal, codec_);
    hasPicture |= is_picture(kind);
    unit.key |= kind == NalKind::idrPicture;
    // Must add up to what the last loop writes, because the picture record's header announces this
    // size.
    pictureBytes += kNalLengthBytes + nal.size();
  }
  require(hasPicture, "video output has no picture");

  // Dividing as double keeps the fraction: 1,500 ms become 1.5.
  const double time = static_cast<double>(unixMilliseconds) / 1000;
  // Built before anything is written, so a key picture without its parameter sets throws here.
  const Bytes sets = unit.key ? parameterSetPayload() : Bytes{};
  unit.records.reserve(2 * kRecordHeaderBytes + sets.size() + pictureBytes);
  if (unit.key) {
    write_access_unit_record(unit.records, {RecordType::parameterSets, time, true, sets.size()});
    add(unit.records, sets);
  }
  write_access_unit_record(unit.records, {RecordType::picture, time, unit.key, pictureBytes});
  for (const ByteSpan nal : nals) {
    std::array<std::uint8_t, kNalLengthBytes> length{};
    write_big_endian(length, 0, static_cast<std::uint32_t>(nal.size()));
    add(unit.records, length);
    add(unit.records, nal);
  }
  return unit;
}

bool AccessUnitPacker::readSequenceHeader(ByteSpan header) {
  if (!begins_with_start_code(header)) return announces_main10(header);
  // Called for what it stores: the SPS found in the header is what isMain10 then reads.
  split(header);
  return isMain10();
}

bool AccessUnitPacker::isMain10() const { return has_format(parameterSets_[kSps], 1, 10); }
// Chroma format 3 is 4:4:4, here with 8 bits; isMain10 asks for format 1, 4:2:0.
bool AccessUnitPacker::is444() const { return has_format(parameterSets_[kSps], 3, 8); }

}  // namespace pelmar
