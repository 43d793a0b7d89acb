/*
 * Tests the checking of cursor appearances, their conversion to native cursors, and the choice of
 * the current one over time. The helpers build valid JSON, and the tests then spoil one field at a
 * time so that a refusal has one cause. Times are passed in as numbers, so the delay is tested
 * without waiting. Only the native cursor test needs COM and a real PNG; the others make do with a
 * bare PNG header.
 */
#include "viewer/input/host_cursor.h"

#include <wincodec.h>

#include "base/com.h"
#include "base/encoding.h"
#include "base/testing.h"

namespace pelmar {
namespace {

const std::string kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kEpoch = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Matches the built-in arrow exactly. It has no "png", so a change to its size or hot spot makes
// it invalid.
Json arrow() {
  return {
      {"kind", "arrow"}, {"width", 20}, {"height", 28}, {"hotspot", {{"x", 0.1}, {"y", 1.0 / 14}}}};
}

// The start of a PNG: signature and IHDR with the given size, padded past 32 bytes.
std::string png(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
  // PNG stores sizes with the high byte first: 192 becomes 00 00 00 C0.
  for (const std::uint32_t side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(side >> shift));
  }
  // The sides end at byte 24. The zeros satisfy the length check but hold no image, so the result
  // passes parse_host_cursor and fails in the decoder.
  bytes.resize(40, 0);
  return base64_encode(bytes);
}

// The arguments change only the size inside the PNG header; the size to show stays 32 by 32.
Json shaped(std::uint32_t width = 32, std::uint32_t height = 32) {
  return {{"kind", "system"},
          {"width", 32},
          {"height", 32},
          {"hotspot", {{"x", 1}, {"y", 1}}},
          {"png", png(width, height)}};
}

// The least that counts as usable. With no "embeddedCursor" the flag starts as false.
Json description() {
  return {{"capabilities", {{"view", true}}}, {"geometry", {{"epoch", kEpoch}}}};
}

// A null cursor makes a message that carries no shape and leaves the current one in place.
Json message(std::uint64_t sequence, const Json& cursor) {
  return {{"sessionID", kSession}, {"epoch", kEpoch}, {"sequence", sequence}, {"cursor", cursor}};
}

// A real PNG of one colour, made by the imaging component.
std::string real_png(UINT width, UINT height) {
  // Needs COM, so the caller must hold an apartment.
  ComPtr<IWICImagingFactory> factory;
  EXPECT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_PPV_ARGS(&factory)));
  ComPtr<IStream> stream;
  // TRUE ties the memory to the stream, so the bytes must be encoded before the stream is
  // released.
  EXPECT_HRESULT_SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream));
  ComPtr<IWICBitmapEncoder> encoder;
  EXPECT_HRESULT_SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder));
  encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  ComPtr<IWICBitmapFrameEncode> frame;
  encoder->CreateNewFrame(&frame, nullptr);
  frame->Initialize(nullptr);
  frame->SetSize(width, height);
  // SetPixelFormat may write back another format that the encoder prefers, so it takes a variable.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  frame->SetPixelFormat(&format);
  std::vector<BYTE> pixels(std::size_t{width} * height * 4, 0xFF);
  EXPECT_HRESULT_SUCCEEDED(
      frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()), pixels.data()));
  // The frame must be committed before the encoder, which then finishes the file.
  frame->Commit();
  EXPECT_HRESULT_SUCCEEDED(encoder->Commit());
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream.Get(), &memory);
  // The memory block may be larger than what was written, so the length comes from the stream.
  STATSTG about{};
  stream->Stat(&about, STATFLAG_NONAME);
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(memory));
  const std::string text = base64_encode(ByteSpan(bytes, about.cbSize.LowPart));
  GlobalUnlock(memory);
  return text;
}

// Plain numbers that stay valid after the cursor is destroyed.
struct MadeCursor {
  SIZE size;
  POINT hotspot;
};

MadeCursor made(const Json& appearance, UINT dpi) {
  const HCURSOR cursor = host_cursor_icon(appearance, dpi);
  EXPECT_NE(cursor, nullptr);
  ICONINFO icon{};
  EXPECT_TRUE(GetIconInfo(cursor, &icon));
  BITMAP colour{};
  // GetIconInfo hands out new copies of both bitmaps, which the caller must delete along with the
  // cursor.
  GetObjectW(icon.hbmColor, sizeof(colour), &colour);
  DeleteObject(icon.hbmColor);
  DeleteObject(icon.hbmMask);
  DestroyCursor(cursor);
  return {{colour.bmWidth, colour.bmHeight},
          {static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)}};
}

TEST(HostCursorShape, BecomesANativeCursorScaledForTheScreen) {
  const ComApartment apartment(COINIT_APARTMENTTHREADED);
  Json large = shaped();
  large["png"] = real_png(192, 192);
  // The largest size allowed: 96 at 288 DPI gives 96 * 288 / 96 = 288 pixels.
  large["width"] = large["height"] = 96;
  const MadeCursor at288 = made(large, 288);
  EXPECT_EQ(at288.size.cx, 288);
  EXPECT_EQ(at288.size.cy, 288);
  // A hot spot of (1, 1) lands on the last pixel, not past it.
  EXPECT_EQ(at288.hotspot.x, 287);
  EXPECT_EQ(at288.hotspot.y, 287);
  // host_cursor_icon takes the DPI as it is, so 96 would become 400 here; the limit on the side
  // brings it to 384.
  EXPECT_EQ(made(large, 400).size.cx, 384);
  Json small = large;
  small["width"] = 20;
  small["height"] = 10;
  // Half of 20 puts the hot spot at pixel 10.
  small["hotspot"] = {{"x", 0.5}, {"y", 0}};
  const MadeCursor at96 = made(small, 96);
  EXPECT_EQ(at96.size.cx, 20);
  EXPECT_EQ(at96.size.cy, 10);
  EXPECT_EQ(at96.hotspot.x, 10);
  EXPECT_EQ(at96.hotspot.y, 0);
  EXPECT_EQ(host_cursor_icon(arrow(), 96), nullptr);

  // Bytes that only start like a PNG fail once, and are not tried again at the same DPI.
  CursorIcon icon;
  ASSERT_TRUE(icon.update(large, 96));
  const HCURSOR held = icon.cursor();
  EXPECT_NE(held, nullptr);
  // The header is valid but no image follows, so the failure comes from the decoder, and the
  // cursor made before must remain.
  EXPECT_FALSE(icon.update(shaped(), 96));
  EXPECT_EQ(icon.cursor(), held);
  EXPECT_FALSE(icon.update(shaped(), 96));
  // A null appearance is a success that holds no cursor, unlike the failures above.
  EXPECT_TRUE(icon.update(nullptr, 96));
  EXPECT_EQ(icon.cursor(), nullptr);
}

TEST(HostCursorShape, IsCheckedBeforeUse) {
  EXPECT_EQ(parse_host_cursor(arrow()), std::nullopt);
  // 192 is the largest side accepted, and the 40 bytes come back whole.
  EXPECT_EQ(parse_host_cursor(shaped(192, 192))->size(), 40u);
  Json tall = arrow();
  // One pixel short of the arrow's 28, and without a PNG to excuse it.
  tall["height"] = 27;
  EXPECT_FAILS(parse_host_cursor(tall), "Invalid cursor fallback");
  EXPECT_FAILS(parse_host_cursor(shaped(193, 10)), "Cursor PNG dimensions exceed bound");
  Json kind = arrow();
  kind["kind"] = "beam";
  EXPECT_FAILS(parse_host_cursor(kind), "Invalid host cursor kind");
  Json small = shaped();
  // 32 bytes are one too few for a signature and a whole IHDR chunk.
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
  // Numbers start at 1, so 0 is never fresh.
  EXPECT_FALSE(cursor.receive(message(0, shaped()), 0));
  ASSERT_TRUE(cursor.receive(message(1, shaped()), 0));
  // The same number again is a repeat and is refused.
  EXPECT_FALSE(cursor.receive(message(1, shaped()), 0));
  EXPECT_EQ(cursor.current(0).first, shaped());

  // The arrow after a shape waits a second.
  ASSERT_TRUE(cursor.receive(message(2, arrow()), 1'000'000));
  // The arrow came at 1,000,000, so one microsecond before 2,000,000 the old shape still shows.
  EXPECT_EQ(cursor.current(1'999'999).first, shaped());
  EXPECT_EQ(cursor.current(2'000'000).first, arrow());
  // The new shape cancels the arrow, which therefore does not return however late the question is
  // asked.
  ASSERT_TRUE(cursor.receive(message(3, shaped(16, 16)), 2'100'000));
  EXPECT_EQ(cursor.current(9'000'000).first, shaped(16, 16));

  // A new stream counts again from 1; a locked screen clears everything.
  cursor.updateCapabilities(description(), 3, true);
  // The last number was 3, so 1 is accepted only because the restart number changed.
  EXPECT_TRUE(cursor.receive(message(1, arrow()), 0));
  Json locked = description();
  locked["screenLocked"] = true;
  cursor.updateCapabilities(locked, 3, true);
  EXPECT_EQ(cursor.current(0), (std::pair<Json, bool>{nullptr, false}));
}

TEST(HostCursorState, FollowsTheEmbeddedFlagAndNeedsAUsableDescription) {
  HostCursor cursor(kSession);
  Json embedded = description();
  embedded["embeddedCursor"] = true;
  cursor.updateCapabilities(embedded, 1, true);
  EXPECT_TRUE(cursor.current(0).second);
  // Carries only the flag, which must take effect without a shape.
  Json drawn = message(1, nullptr);
  drawn["embeddedCursor"] = false;
  ASSERT_TRUE(cursor.receive(drawn, 0));
  EXPECT_FALSE(cursor.current(0).second);
  Json typed = message(2, nullptr);
  typed["embeddedCursor"] = "yes";
  EXPECT_FALSE(cursor.receive(typed, 0));
  // The number 2 is still unused because the message before was refused, so only the point outside
  // the unit square can be the cause.
  Json elsewhere = message(2, arrow());
  elsewhere["point"] = {{"x", 2}, {"y", 0}};
  EXPECT_FALSE(cursor.receive(elsewhere, 0));

  // Without an epoch, without viewing or while ending, nothing is taken.
  for (const Json& unusable :
       {Json{{"capabilities", {{"view", true}}}}, Json{{"geometry", {{"epoch", kEpoch}}}},
        Json{{"capabilities", {{"view", false}}}, {"geometry", {{"epoch", kEpoch}}}}}) {
    // In turn: no geometry, no capabilities, and viewing not allowed.
    cursor.updateCapabilities(unusable, 1, true);
    EXPECT_FALSE(cursor.initialized()) << unusable;
  }
  cursor.updateCapabilities(description(), 1, false);
  // 5 would be a fresh number, so it is the closed gate that refuses it.
  EXPECT_FALSE(cursor.receive(message(5, arrow()), 0));
}

}  // namespace
}  // namespace pelmar
