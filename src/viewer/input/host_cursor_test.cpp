#include "viewer/input/host_cursor.h"

#include "base/encoding.h"
#include "base/testing.h"

namespace pelmar {
namespace {

const std::string kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kEpoch = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

Json arrow() {
  return {
      {"kind", "arrow"}, {"width", 20}, {"height", 28}, {"hotspot", {{"x", 0.1}, {"y", 1.0 / 14}}}};
}

// The start of a PNG: signature and IHDR with the given size, padded past 32 bytes.
std::string png(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
  for (const std::uint32_t side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(side >> shift));
  }
  bytes.resize(40, 0);
  return base64_encode(bytes);
}

Json shaped(std::uint32_t width = 32, std::uint32_t height = 32) {
  return {{"kind", "system"},
          {"width", 32},
          {"height", 32},
          {"hotspot", {{"x", 1}, {"y", 1}}},
          {"png", png(width, height)}};
}

Json description() {
  return {{"capabilities", {{"view", true}}}, {"geometry", {{"epoch", kEpoch}}}};
}

Json message(std::uint64_t sequence, const Json& cursor) {
  return {{"sessionID", kSession}, {"epoch", kEpoch}, {"sequence", sequence}, {"cursor", cursor}};
}

TEST(HostCursorShape, IsCheckedBeforeUse) {
  EXPECT_EQ(parse_host_cursor(arrow()), std::nullopt);
  EXPECT_EQ(parse_host_cursor(shaped(192, 192))->size(), 40u);
  Json tall = arrow();
  tall["height"] = 27;
  EXPECT_FAILS(parse_host_cursor(tall), "Invalid cursor fallback");
  EXPECT_FAILS(parse_host_cursor(shaped(193, 10)), "Cursor PNG dimensions exceed bound");
  Json kind = arrow();
  kind["kind"] = "beam";
  EXPECT_FAILS(parse_host_cursor(kind), "Invalid host cursor kind");
  Json small = shaped();
  small["png"] = base64_encode(Bytes(32, 0x89));
  EXPECT_FAILS(parse_host_cursor(small), "Invalid cursor PNG header");
  Json typed = shaped();
  typed["png"] = 5;
  EXPECT_FAILS(parse_host_cursor(typed), "Invalid cursor PNG type");
  Json outside = arrow();
  outside["hotspot"]["x"] = 1.5;
  EXPECT_FAILS(parse_host_cursor(outside), "Invalid host cursor appearance");
}

TEST(HostCursorState, TakesFreshMessagesAndDelaysTheArrow) {
  HostCursor cursor(kSession);
  EXPECT_FALSE(cursor.receive(message(1, shaped()), 0));  // Not yet initialized.
  cursor.updateCapabilities(description(), 2, true);
  EXPECT_FALSE(cursor.receive(message(0, shaped()), 0));
  ASSERT_TRUE(cursor.receive(message(1, shaped()), 0));
  EXPECT_FALSE(cursor.receive(message(1, shaped()), 0));
  EXPECT_EQ(cursor.current(0).first, shaped());

  // The arrow after a shape waits a second.
  ASSERT_TRUE(cursor.receive(message(2, arrow()), 1'000'000));
  EXPECT_EQ(cursor.current(1'999'999).first, shaped());
  EXPECT_EQ(cursor.current(2'000'000).first, arrow());
  ASSERT_TRUE(cursor.receive(message(3, shaped(16, 16)), 2'100'000));
  EXPECT_EQ(cursor.current(9'000'000).first, shaped(16, 16));

  // A new stream counts again from 1; a locked screen clears everything.
  cursor.updateCapabilities(description(), 3, true);
  EXPECT_TRUE(cursor.receive(message(1, arrow()), 0));
  Json locked = description();
  locked["screenLocked"] = true;
  cursor.updateCapabilities(locked, 3, true);
  EXPECT_EQ(cursor.current(0), (std::pair<Json, bool>{nullptr, false}));
}

}  // namespace
}  // namespace pelmar
