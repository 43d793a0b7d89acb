#pragma once

#include <cstdint>
#include <span>

#include "rig/windows/stand_in/graphics/gpu.h"

namespace stand_in {

struct ColourConversion {
  enum class Matrix { bt601, bt709, bt2020 };

  // These are the defaults of a Windows video processor, which few streams want.
  Matrix matrix = Matrix::bt601;
  bool fullRange = false;
};

// Scales `area` of a BGRA or R10G10B10A2 picture to the whole surface, by the nearest pixel.
void convert_to_yuv(std::span<const std::uint32_t> pixels, const D3D11_TEXTURE2D_DESC& source,
                    const RECT& area, ColourConversion conversion, YuvSurface& target);

}  // namespace stand_in
