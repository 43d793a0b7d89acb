#pragma once

#include "decode/render/viewer_renderer.h"

namespace pelmar {

// Keeps the newest decoded picture, so that it can be drawn again at any time. Decode thread only.
class ViewerSurfaces {
 public:
  virtual ~ViewerSurfaces() = default;

  virtual void forgetPicture() = 0;
  virtual ViewerPlacement draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                               const ViewerZoom& zoom) = 0;
};

}  // namespace pelmar
