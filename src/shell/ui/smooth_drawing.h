#pragma once

#include <windows.h>

#include <memory>

namespace pelmar {

// The parts of a switch, in pixels. The knob is a circle.
struct ToggleGeometry {
  float unit;
  float trackX, trackY, trackWidth, trackHeight;
  float knobX, knobY, knobDiameter;
};

// For a switch at the right end of an area of the given size.
ToggleGeometry toggle_geometry(int width, int height, UINT dpi, bool checked);

struct ToggleColors {
  COLORREF track;
  COLORREF outline;
  COLORREF knob;
};

// The little that is drawn with GDI+. When GDI+ does not start, nothing is drawn. UI thread.
class SmoothDrawing {
 public:
  SmoothDrawing();
  ~SmoothDrawing();

  void drawProductImage(HDC dc, const RECT& target) const;
  void drawToggle(HDC dc, const ToggleGeometry& geometry, const ToggleColors& colors) const;

 private:
  struct Image;

  ULONG_PTR token_ = 0;
  std::unique_ptr<Image> image_;
};

}  // namespace pelmar
