#pragma once

#include "rig/windows/stand_in/graphics/codec_link.h"

namespace stand_in {

struct DecodedPicture {
  struct Format {
    bool operator==(const Format&) const = default;

    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t codedWidth;
    std::uint32_t codedHeight;
    // As ITU-T H.273 numbers them.
    std::uint32_t matrix;
    std::uint32_t fullRange;
    std::uint32_t bitDepth;
  };

  // Writes NV12 with `rows` rows of luma. What is not picture turns magenta, so that it shows.
  void copyTo(std::uint8_t* target, std::size_t pitch, std::size_t rows) const;

  Format format{};
  pelmar::Bytes pixels;
};

// A decoder of the PC's codec server. One thread at a time.
// Setting "decoder-stalled": true holds up every decoder; event "decoder-stalled" says it did.
class DecoderLink {
 public:
  explicit DecoderLink(bool hevc);

  // Takes an access unit in Annex B form. Empty when it gave no picture.
  std::optional<DecodedPicture> decode(pelmar::ByteSpan unit);

 private:
  CodecLink link_;
};

}  // namespace stand_in
