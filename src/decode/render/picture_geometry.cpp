#include "decode/render/picture_geometry.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr double kMaxScale = 8;

bool is_within(PixelSize size, std::uint32_t side) {
  return size.width <= side && size.height <= side && size.area() <= kMaxViewerPixels;
}

double start_of(double window, double drawn, double offset) {
  if (window >= drawn) return (window - drawn) / 2;
  return std::clamp(window / 2 - drawn * offset, window - drawn, 0.0);
}

struct LumaWeights {
  double red;
  double blue;
};

LumaWeights weights_of(ColourMatrix matrix) {
  switch (matrix) {
    case ColourMatrix::bt709:
    case ColourMatrix::unspecified:
      return {0.2126, 0.0722};
    case ColourMatrix::bt470bg:
    case ColourMatrix::bt601:
      return {0.299, 0.114};
    case ColourMatrix::bt2020:
      return {0.2627, 0.0593};
  }
  throw std::runtime_error("Unsupported viewer color matrix");
}

ViewerTransform::Float4 floats(double x, double y, double z, double w = 0) {
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
          static_cast<float>(w)};
}

}  // namespace

bool is_within_window_bounds(PixelSize size) { return is_within(size, kMaxViewerWindowSide); }
bool is_within_picture_bounds(PixelSize size) { return is_within(size, kMaxViewerPictureSide); }

bool ViewerZoom::isValid() const {
  return scale >= 1 && scale <= kMaxScale && std::isfinite(offsetX) && std::isfinite(offsetY);
}

ViewerPlacement place_picture(PixelSize target, PixelSize picture, const ViewerZoom& zoom,
                              std::uint64_t generation) {
  require(!picture.isEmpty() && zoom.isValid(), "Invalid viewer geometry");
  const double across = target.width;
  const double down = target.height;
  const double fit = std::min(down / picture.height, across / picture.width) * zoom.scale;
  const double width = picture.width * fit;
  const double height = picture.height * fit;
  return {.x = start_of(across, width, zoom.offsetX),
          .y = start_of(down, height, zoom.offsetY),
          .width = width,
          .height = height,
          .target = target,
          .generation = generation};
}

ViewerTransform viewer_transform(const ViewerPlacement& placement, PictureColour colour) {
  const auto [across, down] = placement.target;
  const auto [kr, kb] = weights_of(colour.matrix);
  const double kg = 1 - kr - kb;
  return {
      .area = floats(placement.x / across, placement.y / down, placement.width / across,
                     placement.height / down),
      .yRange = colour.fullRange ? floats(0, 1, 128.0 / 255, 1)
                                 : floats(16.0 / 255, 255.0 / 219, 128.0 / 255, 255.0 / 224),
      .red = floats(1, 0, 2 * (1 - kr)),
      .green = floats(1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg),
      .blue = floats(1, 2 * (1 - kb), 0),
  };
}

}  // namespace pelmar
