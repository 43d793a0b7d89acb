#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelmar {

struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspotX = 0;
  int hotspotY = 0;
  // Top-down rows of 0xAARRGGBB, not premultiplied.
  std::vector<std::uint32_t> pixels;
};

// A cursor's pixel, told from how it looks over black and over white. One that inverts the screen
// becomes black.
std::uint32_t recover_cursor_pixel(std::uint32_t overBlack, std::uint32_t overWhite);

// The smallest part that holds the hotspot and all that is visible. Empty when nothing is.
std::optional<CursorImage> crop_cursor(const CursorImage& image);

}  // namespace pelmar
