/*
 * Turns a picture of 32-bit pixels into YUV on the processor. One Converter is set up per call
 * with the matrix, range and bit depth; convert_to_yuv then picks the nearest source pixel for
 * each target pixel, converts it, and has store round it to eight or ten bits. AYUV gets all its
 * channels per pixel, other formats a luma plane followed by interleaved chroma at half
 * resolution.
 */
#include "rig/windows/stand_in/graphics/colour_conversion.h"

#include <array>
#include <cstring>

namespace stand_in {
namespace {

// On the scale of eight bits, not yet rounded.
struct Yuv {
  float y;
  float u;
  float v;
};

class Converter {
 public:
  // The arrays follow the order of Matrix and give the red and blue weights; green takes the rest.
  // Ten-bit input is brought to the eight-bit scale, so limited-range white is 16 + 219 = 235 for
  // 255 and 1023 alike.
  Converter(DXGI_FORMAT source, ColourConversion conversion)
      : tenBits_(source == DXGI_FORMAT_R10G10B10A2_UNORM),
        red_(std::array{0.299F, 0.2126F, 0.2627F}[static_cast<int>(conversion.matrix)]),
        blue_(std::array{0.114F, 0.0722F, 0.0593F}[static_cast<int>(conversion.matrix)]),
        black_(conversion.fullRange ? 0 : 16),
        lumaScale_((conversion.fullRange ? 255.F : 219.F) / (tenBits_ ? 1023.F : 255.F)),
        chromaScale_((conversion.fullRange ? 127.F : 112.F) / (tenBits_ ? 1023.F : 255.F)) {}

  Yuv operator()(std::uint32_t pixel) const {
    const auto r = static_cast<float>(tenBits_ ? pixel & 0x3FF : (pixel >> 16) & 0xFF);
    const auto g = static_cast<float>(tenBits_ ? (pixel >> 10) & 0x3FF : (pixel >> 8) & 0xFF);
    const auto b = static_cast<float>(tenBits_ ? (pixel >> 20) & 0x3FF : pixel & 0xFF);
    const float luma = red_ * r + (1 - red_ - blue_) * g + blue_ * b;
    // Pure blue has b - luma = 255 * (1 - blue_), so the division makes each matrix peak at 128 +
    // 112 = 240 in limited range.
    return {black_ + lumaScale_ * luma, 128 + chromaScale_ / (1 - blue_) * (b - luma),
            128 + chromaScale_ / (1 - red_) * (r - luma)};
  }

 private:
  bool tenBits_;
  float red_;
  float blue_;
  float black_;
  float lumaScale_;
  float chromaScale_;
};

void store(BYTE* row, std::size_t index, float value, bool tenBits) {
  if (tenBits) {
    // P010 keeps its ten bits at the top of the word: 235 becomes 940, stored as 60160.
    const auto word = static_cast<std::uint16_t>(static_cast<int>(value * 4 + 0.5F) << 6);
    std::memcpy(row + 2 * index, &word, sizeof word);
  } else {
    row[index] = static_cast<BYTE>(value + 0.5F);
  }
}

}  // namespace

void convert_to_yuv(std::span<const std::uint32_t> pixels, const D3D11_TEXTURE2D_DESC& source,
                    const RECT& area, ColourConversion conversion, YuvSurface& target) {
  const Converter convert(source.Format, conversion);
  const std::size_t width = target.description.Width;
  const std::size_t height = target.description.Height;
  const bool packed = target.description.Format == DXGI_FORMAT_AYUV;
  const bool tenBits = target.description.Format == DXGI_FORMAT_P010;
  std::vector<std::size_t> columns(width);
  for (std::size_t x = 0; x < width; ++x) {
    columns[x] = area.left + x * (area.right - area.left) / width;
  }

  for (std::size_t y = 0; y < height; ++y) {
    const auto from =
        pixels.subspan((area.top + y * (area.bottom - area.top) / height) * source.Width);
    BYTE* const row = &target.bytes[y * target.pitch];
    for (std::size_t x = 0; x < width; ++x) {
      const Yuv colour = convert(from[columns[x]]);
      if (packed) {
        const std::array channels{colour.v, colour.u, colour.y, 255.F};
        for (std::size_t at = 0; at < 4; ++at) store(row, 4 * x + at, channels[at], false);
        continue;
      }
      store(row, x, colour.y, tenBits);
      // One chroma pair serves a block of 2 x 2 pixels, taken from its top left pixel without
      // averaging.
      if (x % 2 != 0 || y % 2 != 0) continue;
      BYTE* const chroma = &target.bytes[(height + y / 2) * target.pitch];
      store(chroma, x, colour.u, tenBits);
      store(chroma, x + 1, colour.v, tenBits);
    }
  }
}

}  // namespace stand_in
