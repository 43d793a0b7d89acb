#include "protocol/video_bitstream.h"

#include <array>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxNalUnits = 2048;
constexpr std::uint32_t kMaxSide = 8192;
constexpr std::uint32_t kMaxArea = 33'554'432;

template <typename Visitor>
bool walk_unit(ByteSpan unit, std::size_t prefixBytes, VideoCodec codec, Visitor visit) {
  require(!unit.empty() && unit.size() <= kMaxAccessUnitBytes &&
              (prefixBytes == 1 || prefixBytes == 2 || prefixBytes == 4),
          "Invalid HEVC access unit");
  bool hasPicture = false;
  bool isIdr = false;
  for (std::size_t count = 0; count < kMaxNalUnits && unit.size() >= prefixBytes; ++count) {
    std::size_t length = 0;
    for (const std::uint8_t byte : unit.first(prefixBytes)) length = length << 8 | byte;
    unit = unit.subspan(prefixBytes);
    require(length >= 2 && length <= unit.size(), "Invalid HEVC NAL length");

    const NalKind kind = classify_nal(unit, codec);
    require(kind != NalKind::invalid,
            codec == VideoCodec::hevc ? "Invalid HEVC NAL header" : "Invalid AVC NAL header");
    require(!is_parameter_set(kind), "HEVC configuration must precede its video generation");
    hasPicture |= is_picture(kind);
    isIdr |= kind == NalKind::idrPicture;
    visit(unit.first(length));

    unit = unit.subspan(length);
    if (unit.empty()) {
      require(hasPicture, "HEVC access unit contains no picture");
      return isIdr;
    }
  }
  throw std::runtime_error("Truncated HEVC NAL length");
}

// Reads a NAL unit's payload. Past its end every value is 0 and `ok` is false.
class BitReader {
 public:
  BitReader(ByteSpan payload, unsigned maxLeadingZeros) : maxLeadingZeros_(maxLeadingZeros) {
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
      const bool preventsEmulation = byte == 3 && zeros >= 2;
      if (!preventsEmulation) bytes_.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
  }

  bool ok() const { return ok_; }
  bool flag() { return bits(1) != 0; }

  void skip(std::size_t count) {
    if (has(count)) position_ += count;
  }

  std::uint32_t bits(unsigned count) {
    if (!has(count)) return 0;
    std::uint32_t value = 0;
    for (; count > 0; --count, ++position_) {
      value = value << 1 | (bytes_[position_ / 8] >> (7 - position_ % 8) & 1);
    }
    return value;
  }

  // Exp-Golomb, unsigned and signed.
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (ok_ && !flag()) ok_ &= ++zeros <= maxLeadingZeros_;
    return ok_ ? (1U << zeros) - 1 + bits(zeros) : 0;
  }

  int se() {
    const int code = static_cast<int>(ue());
    return code % 2 != 0 ? (code + 1) / 2 : -(code / 2);
  }

 private:
  bool has(std::size_t count) { return ok_ &= count <= bytes_.size() * 8 - position_; }

  const unsigned maxLeadingZeros_;
  Bytes bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

void read_cropping(BitReader& reader, SequenceFormat& format) {
  if (!reader.flag()) return;
  const std::uint32_t across = format.chromaFormatIdc == 1 || format.chromaFormatIdc == 2 ? 2 : 1;
  const std::uint32_t down = format.chromaFormatIdc == 1 ? 2 : 1;
  format.cropLeft = reader.ue() * across;
  format.cropRight = reader.ue() * across;
  format.cropTop = reader.ue() * down;
  format.cropBottom = reader.ue() * down;
}

std::optional<SequenceFormat> checked(const BitReader& reader, const SequenceFormat& format) {
  if (!reader.ok() || format.width > kMaxSide || format.height > kMaxSide ||
      format.width * format.height > kMaxArea ||
      format.cropLeft + format.cropRight >= format.width ||
      format.cropTop + format.cropBottom >= format.height) {
    return std::nullopt;
  }
  return format;
}

void skip_scaling_list(BitReader& reader, int entries) {
  for (int scale = 8; entries > 0 && scale != 0; --entries) scale = (scale + reader.se()) & 0xFF;
}

// False for anything but 8-bit 4:2:0.
bool skip_high_profile_fields(BitReader& reader) {
  if (reader.ue() != 1 || reader.ue() != 0 || reader.ue() != 0) return false;
  reader.skip(1);  // qpprime_y_zero_transform_bypass_flag
  if (!reader.flag()) return true;
  for (int list = 0; list < 8; ++list) {
    if (reader.flag()) skip_scaling_list(reader, list < 6 ? 16 : 64);
  }
  return true;
}

bool skip_picture_order_fields(BitReader& reader) {
  const std::uint32_t type = reader.ue();
  if (type == 0) reader.ue();
  if (type != 1) return type <= 2;
  reader.skip(1);
  reader.se();
  reader.se();
  const std::uint32_t cycle = reader.ue();
  if (cycle > 255) return false;
  for (std::uint32_t index = 0; index < cycle; ++index) reader.se();
  return true;
}

void skip_profile_tier_level(BitReader& reader, std::uint32_t subLayers) {
  reader.skip(96);
  if (subLayers == 0) return;
  std::size_t subLayerBits = 0;
  for (std::uint32_t layer = 0; layer < subLayers; ++layer) {
    if (reader.flag()) subLayerBits += 88;
    if (reader.flag()) subLayerBits += 8;
  }
  reader.skip(2 * (8 - subLayers) + subLayerBits);
}

}  // namespace

NalKind classify_nal(ByteSpan nal, VideoCodec codec) {
  if (nal[0] & 0x80) return NalKind::invalid;
  if (codec == VideoCodec::h264) {
    const int type = nal[0] & 0x1F;
    if (type < 1 || type > 23) return NalKind::invalid;
    if (type <= 5) return type == 5 ? NalKind::idrPicture : NalKind::picture;
    return type == 7 ? NalKind::sps : type == 8 ? NalKind::pps : NalKind::other;
  }
  if ((nal[1] & 7) == 0) return NalKind::invalid;
  const int type = nal[0] >> 1;
  if (type < 32) return type == 19 || type == 20 ? NalKind::idrPicture : NalKind::picture;
  return type <= 34 ? static_cast<NalKind>(type - 32) : NalKind::other;
}

bool length_prefixed_to_annex_b(ByteSpan unit, std::size_t prefixBytes, Bytes& output,
                                VideoCodec codec) {
  static constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};
  return walk_unit(unit, prefixBytes, codec, [&](ByteSpan nal) {
    append(output, kStartCode);
    append(output, nal);
  });
}

bool check_length_prefixed_unit(ByteSpan unit, std::size_t prefixBytes, VideoCodec codec) {
  return walk_unit(unit, prefixBytes, codec, [](ByteSpan) {});
}

std::optional<SequenceFormat> parse_avc_sps(ByteSpan nal) {
  if (nal.size() < 5 || nal.size() > kMaxParameterSetBytes || (nal[0] & 0x9F) != 7) return {};
  BitReader reader(nal.subspan(1), 22);
  const std::uint32_t profile = reader.bits(8);
  reader.skip(16);  // constraint flags and level_idc
  reader.ue();      // seq_parameter_set_id
  const bool plainProfile = profile == 66 || profile == 77 || profile == 88;
  if (!plainProfile && (profile != 100 || !skip_high_profile_fields(reader))) return {};
  reader.ue();  // log2_max_frame_num_minus4
  if (!skip_picture_order_fields(reader)) return {};
  reader.ue();     // max_num_ref_frames
  reader.skip(1);  // gaps_in_frame_num_value_allowed_flag

  SequenceFormat format;
  format.width = (reader.ue() + 1) * 16;
  format.height = (reader.ue() + 1) * 16;
  if (!reader.flag()) return {};  // interlaced
  reader.skip(1);                 // direct_8x8_inference_flag
  read_cropping(reader, format);
  return checked(reader, format);
}

std::optional<SequenceFormat> parse_hevc_sps(ByteSpan nal) {
  if (nal.size() < 3 || nal.size() > kMaxParameterSetBytes ||
      classify_nal(nal, VideoCodec::hevc) != NalKind::sps) {
    return {};
  }
  BitReader reader(nal.subspan(2), 24);
  reader.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t subLayers = reader.bits(3);
  if (subLayers > 6) return {};
  reader.skip(1);  // sps_temporal_id_nesting_flag
  skip_profile_tier_level(reader, subLayers);
  reader.ue();  // sps_seq_parameter_set_id

  SequenceFormat format{.chromaFormatIdc = reader.ue()};
  if (format.chromaFormatIdc > 3 || (format.chromaFormatIdc == 3 && reader.flag())) return {};
  format.width = reader.ue();
  format.height = reader.ue();
  read_cropping(reader, format);
  format.bitDepthLumaMinus8 = reader.ue();
  format.bitDepthChromaMinus8 = reader.ue();
  return checked(reader, format);
}

}  // namespace pelmar
