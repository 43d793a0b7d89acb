#pragma once

#include <windows.h>

namespace pelmar {

// The format of a 32-bit DIB section whose first row is the top one.
constexpr BITMAPINFO top_down_bitmap_info(LONG width, LONG height) {
  BITMAPINFO info{};
  info.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                    .biWidth = width,
                    .biHeight = -height,
                    .biPlanes = 1,
                    .biBitCount = 32,
                    .biCompression = BI_RGB};
  return info;
}

}  // namespace pelmar
