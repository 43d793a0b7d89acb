#include "capture/cursor_image.h"

#include <algorithm>
#include <array>

namespace pelmar {
namespace {

constexpr std::array kChannelShifts{0, 8, 16};
constexpr int kAlphaShift = 24;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000;

int channel(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

}  // namespace

std::uint32_t recover_cursor_pixel(std::uint32_t overBlack, std::uint32_t overWhite) {
  int showsThrough = 0;
  for (const int shift : kChannelShifts) {
    const int difference = channel(overWhite, shift) - channel(overBlack, shift);
    if (difference < 0) return kOpaqueBlack;
    showsThrough += difference;
  }
  const int alpha = 255 - (showsThrough + 1) / 3;
  if (alpha == 0) return 0;
  std::uint32_t pixel = static_cast<std::uint32_t>(alpha) << kAlphaShift;
  for (const int shift : kChannelShifts) {
    pixel |= std::min(255, (channel(overBlack, shift) * 255 + alpha / 2) / alpha) << shift;
  }
  return pixel;
}

std::optional<CursorImage> crop_cursor(const CursorImage& image) {
  int left = image.hotspotX;
  int right = image.hotspotX;
  int top = image.hotspotY;
  int bottom = image.hotspotY;
  bool visible = false;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (channel(image.pixels[y * image.width + x], kAlphaShift) == 0) continue;
      visible = true;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (!visible) return std::nullopt;

  CursorImage cropped{right - left + 1, bottom - top + 1, image.hotspotX - left,
                      image.hotspotY - top};
  for (int y = top; y <= bottom; ++y) {
    const auto row = image.pixels.begin() + (y * image.width + left);
    cropped.pixels.insert(cropped.pixels.end(), row, row + cropped.width);
  }
  return cropped;
}

}  // namespace pelmar
