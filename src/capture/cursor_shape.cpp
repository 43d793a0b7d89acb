#include "capture/cursor_shape.h"

#include <objidl.h>
// GDI+ needs the header above first.
#include <gdiplus.h>

#include <algorithm>
#include <span>

#include "base/bitmap_info.h"
#include "base/com.h"
#include "base/encoding.h"
#include "base/scope_exit.h"
#include "capture/cursor_image.h"
#include "capture/gdiplus_session.h"

namespace pelmar {
namespace {

constexpr std::int64_t kCacheMicroseconds = 500'000;
constexpr int kLongestImageSidePixels = 192;
constexpr double kLongestReportedSidePixels = 96;
constexpr ULONGLONG kSmallestPngBytes = 33;
constexpr ULONGLONG kLargestPngBytes = 16384;
constexpr CLSID kPngEncoder{
    0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

Json default_shape() {
  return {{"kind", "arrow"},
          {"width", 20},
          {"height", 28},
          {"hotspot", {{"x", 2.0 / 20}, {"y", 2.0 / 28}}}};
}

// The size and hotspot, without pixels.
std::optional<CursorImage> measure(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return std::nullopt;
  const GdiObject<HBITMAP> colour(info.hbmColor);
  const GdiObject<HBITMAP> mask(info.hbmMask);
  BITMAP bitmap{};
  if (!GetObjectW(colour ? colour.get() : mask.get(), sizeof bitmap, &bitmap)) return std::nullopt;
  // A monochrome cursor's mask holds its AND and XOR halves, one above the other.
  const int height = colour ? bitmap.bmHeight : bitmap.bmHeight / 2;
  const auto holds = [](int side, DWORD hotspot) {
    return side >= 1 && side <= kLongestImageSidePixels && hotspot < static_cast<DWORD>(side);
  };
  if (!holds(bitmap.bmWidth, info.xHotspot) || !holds(height, info.yHotspot)) return std::nullopt;
  return CursorImage{bitmap.bmWidth, height, static_cast<int>(info.xHotspot),
                     static_cast<int>(info.yHotspot)};
}

// Empty on failure.
std::vector<std::uint32_t> render(HICON icon, int width, int height, std::uint32_t background) {
  const BITMAPINFO format = top_down_bitmap_info(width, height);
  const MemoryDc dc(CreateCompatibleDC(nullptr));
  void* bits = nullptr;
  const GdiObject<HBITMAP> bitmap(
      CreateDIBSection(dc.get(), &format, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!dc || !bitmap) return {};
  const HGDIOBJ previous = SelectObject(dc.get(), bitmap.get());
  const ScopeExit deselect([&] { SelectObject(dc.get(), previous); });

  const std::span pixels(static_cast<std::uint32_t*>(bits),
                         static_cast<std::size_t>(width) * height);
  std::ranges::fill(pixels, background);
  if (!DrawIconEx(dc.get(), 0, 0, icon, width, height, 0, nullptr, DI_NORMAL)) return {};
  GdiFlush();
  return {pixels.begin(), pixels.end()};
}

std::optional<CursorImage> read_cursor(HCURSOR cursor) {
  const IconHandle icon(cursor ? CopyIcon(cursor) : nullptr);
  auto image = icon ? measure(icon.get()) : std::nullopt;
  if (!image) return std::nullopt;
  const auto overBlack = render(icon.get(), image->width, image->height, 0);
  const auto overWhite = render(icon.get(), image->width, image->height, 0xFFFFFFFF);
  if (overBlack.empty() || overWhite.empty()) return std::nullopt;
  std::ranges::transform(overBlack, overWhite, std::back_inserter(image->pixels),
                         recover_cursor_pixel);
  return crop_cursor(*image);
}

// Empty on failure, and when it would be too large to send.
Bytes encode_png(CursorImage& image) {
  ComPtr<IStream> stream;
  if (!start_gdiplus() || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return {};
  Gdiplus::Bitmap bitmap(image.width, image.height, 4 * image.width, PixelFormat32bppARGB,
                         reinterpret_cast<BYTE*>(image.pixels.data()));
  STATSTG status{};
  if (bitmap.Save(stream.Get(), &kPngEncoder, nullptr) != Gdiplus::Ok ||
      FAILED(stream->Stat(&status, STATFLAG_NONAME)) ||
      status.cbSize.QuadPart < kSmallestPngBytes || status.cbSize.QuadPart > kLargestPngBytes) {
    return {};
  }
  Bytes png(status.cbSize.QuadPart);
  ULONG read = 0;
  if (FAILED(stream->Seek({}, STREAM_SEEK_SET, nullptr)) ||
      FAILED(stream->Read(png.data(), static_cast<ULONG>(png.size()), &read)) ||
      read != png.size()) {
    return {};
  }
  return png;
}

Json build_shape(HCURSOR cursor) {
  auto image = read_cursor(cursor);
  const Bytes png = image ? encode_png(*image) : Bytes();
  if (png.empty()) return default_shape();
  const double width = image->width;
  const double height = image->height;
  const double scale = std::min(1.0, kLongestReportedSidePixels / std::max(width, height));
  return {{"kind", "system"},
          {"width", width * scale},
          {"height", height * scale},
          {"hotspot", {{"x", image->hotspotX / width}, {"y", image->hotspotY / height}}},
          {"png", base64_encode(png)}};
}

}  // namespace

Json cursor_position_json(POINT position, const RECT& display, bool visible) {
  if (!visible || !PtInRect(&display, position)) return nullptr;
  const auto fraction = [](double value, double low, double high) {
    return (value - low) / (high - low);
  };
  return {{"x", fraction(position.x, display.left, display.right)},
          {"y", fraction(position.y, display.top, display.bottom)}};
}

Json CursorShapeCache::shape(HCURSOR cursor, std::int64_t nowMicroseconds) {
  if (cursor != cursor_ || shape_.is_null() ||
      nowMicroseconds - builtAtMicroseconds_ >= kCacheMicroseconds) {
    cursor_ = cursor;
    builtAtMicroseconds_ = nowMicroseconds;
    shape_ = build_shape(cursor);
  }
  return shape_;
}

}  // namespace pelmar
