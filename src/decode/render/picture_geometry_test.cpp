#include "decode/render/picture_geometry.h"

#include "base/testing.h"

namespace pelmar {
namespace {

TEST(PictureGeometry, FitsZoomsAndPansWithoutAGap) {
  const struct {
    PixelSize window;
    ViewerZoom zoom;
    std::array<double, 4> place;
  } cases[] = {
      {{1280, 720}, {}, {0, 0, 1280, 720}},
      {{1000, 1000}, {}, {0, 218.75, 1000, 562.5}},
      {{1280, 720}, {2, 0, 0}, {0, 0, 2560, 1440}},
      {{1280, 720}, {2, 1, 1}, {-1280, -720, 2560, 1440}},
      {{1280, 720}, {2, 0.5, 0.625}, {-640, -540, 2560, 1440}},
      {{960, 2000}, {2, 7, 7}, {-960, 460, 1920, 1080}},
  };
  for (const auto& [window, zoom, place] : cases) {
    const ViewerPlacement got = place_picture(window, {1920, 1080}, zoom, 1);
    EXPECT_THAT((std::array{got.x, got.y, got.width, got.height}),
                testing::Pointwise(testing::DoubleNear(1e-9), place));
  }
  EXPECT_FAILS(place_picture({1, 1}, {0, 2}, {}, 1), "Invalid viewer geometry");
}

TEST(PictureGeometry, AnUnspecifiedMatrixIsBt709AndAnUnknownOneFails) {
  const auto green = [](int code) {
    return viewer_transform({.target = {1, 1}}, {.matrix = ColourMatrix{code}}).green;
  };
  EXPECT_EQ(green(2), green(1));
  EXPECT_EQ(green(5), green(6));
  EXPECT_FAILS(green(4), "Unsupported viewer color matrix");
}

}  // namespace
}  // namespace pelmar
