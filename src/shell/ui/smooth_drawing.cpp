#include "shell/ui/smooth_drawing.h"

// gdiplus.h relies on the COM declarations.
#include <shlwapi.h>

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

struct SmoothDrawing::Image {
  explicit Image(ComPtr<IStream> source) : stream(std::move(source)), bitmap(stream.Get()) {}

  // The bitmap reads from it for as long as it lives.
  ComPtr<IStream> stream;
  Gdiplus::Bitmap bitmap;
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
  if (image_->bitmap.GetLastStatus() != Gdiplus::Ok) image_.reset();
}

SmoothDrawing::~SmoothDrawing() {
  image_.reset();
  if (token_) Gdiplus::GdiplusShutdown(token_);
}

void SmoothDrawing::drawProductImage(HDC dc, const RECT& target) const {
  // Scaling the large image down is by far the slowest step of a repaint.
  if (!image_ || !RectVisible(dc, &target)) return;
  Gdiplus::Graphics graphics(dc);
  graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
  graphics.DrawImage(&image_->bitmap,
                     Gdiplus::Rect(target.left, target.top, target.right - target.left,
                                   target.bottom - target.top));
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
