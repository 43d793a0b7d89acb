#pragma once

#include <array>
#include <cstdint>

// Where a picture goes in a window, and how its samples become colours.
namespace pelmar {

struct PixelSize {
  bool operator==(const PixelSize&) const = default;
  bool isEmpty() const { return width == 0 || height == 0; }
  std::uint64_t area() const { return std::uint64_t{width} * height; }

  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr std::uint32_t kMaxViewerWindowSide = 16'384;
constexpr std::uint32_t kMaxViewerPictureSide = 8192;
constexpr std::uint64_t kMaxViewerPixels = 33'554'432;

// An empty size is within both.
bool is_within_window_bounds(PixelSize size);
bool is_within_picture_bounds(PixelSize size);

struct ViewerZoom {
  bool operator==(const ViewerZoom&) const = default;
  bool isValid() const;

  // From 1, at which the whole picture fits, to 8.
  double scale = 1;
  // The point of the picture, from 0 to 1, that is kept in the middle of the window.
  double offsetX = 0.5;
  double offsetY = 0.5;
};

// Where a picture was drawn, in pixels of the window. Zoomed in, x and y may be negative.
struct ViewerPlacement {
  bool operator==(const ViewerPlacement&) const = default;

  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  PixelSize target;
  // Of the picture; 0 when none was drawn.
  std::uint64_t generation = 0;
};

// Centres a picture that is smaller than the target; a larger one leaves no gap at any edge.
ViewerPlacement place_picture(PixelSize target, PixelSize picture, const ViewerZoom& zoom,
                              std::uint64_t generation);

// The matrix_coefficients of ITU-T H.273. A stream may hold any other number.
enum class ColourMatrix { bt709 = 1, unspecified = 2, bt470bg = 5, bt601 = 6, bt2020 = 9 };

struct PictureColour {
  bool fullRange = false;
  ColourMatrix matrix = ColourMatrix::bt709;
};

// The shader's constant buffer.
struct ViewerTransform {
  using Float4 = std::array<float, 4>;

  Float4 area;
  // The offset and scale of luma, then of chroma.
  Float4 yRange;
  Float4 red;
  Float4 green;
  Float4 blue;
};
static_assert(sizeof(ViewerTransform) == 80);

ViewerTransform viewer_transform(const ViewerPlacement& placement, PictureColour colour);

}  // namespace pelmar
