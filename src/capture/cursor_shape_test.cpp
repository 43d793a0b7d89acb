#include "capture/cursor_shape.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/handles.h"
#include "capture/cursor_image.h"

namespace pelmar {
namespace {

// A monochrome cursor that is transparent but for a block of whole bytes that inverts the screen.
IconHandle make_cursor(int side, POINT hotspot, const RECT& block) {
  const Bytes keep(side * side / 8, 0xFF);
  Bytes invert(keep.size());
  for (int y = block.top; y < block.bottom; ++y) {
    for (int x = block.left; x < block.right; x += 8) invert[(y * side + x) / 8] = 0xFF;
  }
  return IconHandle(
      CreateCursor(nullptr, hotspot.x, hotspot.y, side, side, keep.data(), invert.data()));
}

TEST(CursorPixel, IsRecoveredFromTwoBackgrounds) {
  EXPECT_EQ(recover_cursor_pixel(0x000000, 0xFFFFFF), 0U);
  EXPECT_EQ(recover_cursor_pixel(0x123456, 0x123456), 0xFF123456U);
  EXPECT_EQ(recover_cursor_pixel(0x800000, 0xFF7F7F), 0x80FF0000U);
  EXPECT_EQ(recover_cursor_pixel(0xFFFFFF, 0x000000), 0xFF000000U);
}

TEST(CursorShape, IsCroppedAroundTheHotspotAndScaledOnlyInItsReportedSize) {
  const IconHandle cursor = make_cursor(160, {8, 36}, {24, 20, 136, 84});
  const Json shape = CursorShapeCache().shape(cursor.get(), 0);
  EXPECT_EQ(shape["kind"], "system");
  EXPECT_EQ(shape["width"], 96.0);
  EXPECT_EQ(shape["height"], 48.0);
  EXPECT_EQ(shape["hotspot"], (Json{{"x", 0.0}, {"y", 0.25}}));
  const Bytes png = base64_decode(shape["png"].get<std::string>());
  EXPECT_EQ(read_big_endian<std::uint32_t>(png, 16), 128U);
  EXPECT_EQ(read_big_endian<std::uint32_t>(png, 20), 64U);
}

TEST(CursorShape, FallsBackToAnArrow) {
  const IconHandle invisible = make_cursor(32, {}, {});
  const IconHandle huge = make_cursor(208, {}, {0, 0, 8, 8});
  for (const HCURSOR cursor : {HCURSOR{}, invisible.get(), huge.get()}) {
    EXPECT_EQ(
        dump_json(CursorShapeCache().shape(cursor, 0)),
        R"({"height":28,"hotspot":{"x":0.1,"y":0.07142857142857142},"kind":"arrow","width":20})");
  }
}

TEST(CursorShape, IsKeptForHalfASecond) {
  CursorShapeCache cache;
  const HCURSOR cursor = make_cursor(32, {}, {0, 0, 8, 8}).release();
  cache.shape(cursor, 0);
  DestroyCursor(cursor);
  EXPECT_EQ(cache.shape(cursor, 499'999)["kind"], "system");
  EXPECT_EQ(cache.shape(cursor, 500'000)["kind"], "arrow");
}

TEST(CursorPosition, IsNullWhenHiddenOrOffTheDisplay) {
  const RECT display{-200, 0, 0, 100};
  EXPECT_EQ(cursor_position_json({-150, 50}, display, true), (Json{{"x", 0.25}, {"y", 0.5}}));
  EXPECT_TRUE(cursor_position_json({-150, 50}, display, false).is_null());
  EXPECT_TRUE(cursor_position_json({0, 50}, display, true).is_null());
}

}  // namespace
}  // namespace pelmar
