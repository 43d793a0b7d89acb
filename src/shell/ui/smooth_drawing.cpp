#include "shell/ui/smooth_drawing.h"

// gdiplus.h relies on the COM declarations.
#include <shlwapi.h>

#include <optional>

#include "base/com.h"
#include "base/ui.h"
#include "shell/resources.h"

// clang-format off
#include <gdiplus.h>
// clang-format on

namespace pelmar {
namespace {

Gdiplus::Color opaque(COLORREF color) {
  return {255, GetRValue(color), GetGValue(color), GetBValue(color)};
}

}  // namespace

ToggleGeometry toggle_geometry(int width, int height, UINT dpi, bool checked) {
  const float unit = static_cast<float>(dpi) / USER_DEFAULT_SCREEN_DPI;
  const float x = static_cast<float>(width) - 41 * unit;
  const float y = (static_cast<float>(height) - 22 * unit) / 2;
  return {.unit = unit,
          .trackX = x,
          .trackY = y,
          .trackWidth = 40 * unit,
          .trackHeight = 22 * unit,
          .knobX = x + (checked ? 20 : 2) * unit,
          .knobY = y + 2 * unit,
          .knobDiameter = 18 * unit};
}

// The product image is large and is only ever shown small: the window keeps it at the size it is
// drawn, and the whole picture only while it makes that copy, since decoded it holds 9 MB.
struct SmoothDrawing::Image {
  explicit Image(ComPtr<IStream> source) : stream(std::move(source)) { full.emplace(stream.Get()); }

  // False when the stream cannot be read again.
  bool reopen() {
    if (FAILED(stream->Seek({}, STREAM_SEEK_SET, nullptr))) return false;
    full.emplace(stream.Get());
    if (full->GetLastStatus() == Gdiplus::Ok) return true;
    full.reset();
    return false;
  }

  bool fits(INT width, INT height) {
    return scaled && static_cast<INT>(scaled->GetWidth()) == width &&
           static_cast<INT>(scaled->GetHeight()) == height;
  }

  // The bitmap reads from it for as long as it lives.
  ComPtr<IStream> stream;
  std::optional<Gdiplus::Bitmap> full;
  std::optional<Gdiplus::Bitmap> scaled;
};

SmoothDrawing::SmoothDrawing() {
  const Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token_, &input, nullptr) != Gdiplus::Ok) {
    token_ = 0;
    return;
  }
  const ByteSpan png = embedded_resource(PELMAR_PRODUCT_IMAGE);
  if (png.empty()) return;
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(png.data(), static_cast<UINT>(png.size())));
  if (!stream) return;
  image_ = std::make_unique<Image>(std::move(stream));
  if (image_->full->GetLastStatus() != Gdiplus::Ok) image_.reset();
}

SmoothDrawing::~SmoothDrawing() {
  image_.reset();
  if (token_) Gdiplus::GdiplusShutdown(token_);
}

void SmoothDrawing::drawProductImage(HDC dc, const RECT& target) const {
  // Scaling the large image down is by far the slowest step of a repaint, so it is done once.
  if (!image_ || !RectVisible(dc, &target)) return;
  const auto width = static_cast<INT>(target.right - target.left);
  const auto height = static_cast<INT>(target.bottom - target.top);
  Image& image = *image_;
  if (!image.fits(width, height)) {
    if (!image.full && !image.reopen()) return;
    image.scaled.emplace(width, height, PixelFormat32bppPARGB);
    Gdiplus::Graphics drawing(&*image.scaled);
    drawing.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    if (drawing.DrawImage(&*image.full, Gdiplus::Rect(0, 0, width, height)) != Gdiplus::Ok) {
      image.scaled.reset();
      return;
    }
    image.full.reset();
  }
  Gdiplus::Graphics graphics(dc);
  // Pixel for pixel.
  graphics.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
  graphics.DrawImage(&*image.scaled, Gdiplus::Rect(target.left, target.top, width, height));
}

void SmoothDrawing::drawToggle(HDC dc, const ToggleGeometry& geometry,
                               const ToggleColors& colors) const {
  if (!token_) return;
  Gdiplus::Graphics graphics(dc);
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);

  const float diameter = geometry.trackHeight;
  const float rightEnd = geometry.trackX + geometry.trackWidth - diameter;
  Gdiplus::GraphicsPath track;
  track.AddArc(geometry.trackX, geometry.trackY, diameter, diameter, 90, 180);
  track.AddArc(rightEnd, geometry.trackY, diameter, diameter, 270, 180);
  track.CloseFigure();

  const Gdiplus::SolidBrush fill(opaque(colors.track));
  const Gdiplus::Pen outline(opaque(colors.outline), geometry.unit);
  const Gdiplus::SolidBrush knob(opaque(colors.knob));
  graphics.FillPath(&fill, &track);
  graphics.DrawPath(&outline, &track);
  graphics.FillEllipse(&knob, geometry.knobX, geometry.knobY, geometry.knobDiameter,
                       geometry.knobDiameter);
}

}  // namespace pelmar
