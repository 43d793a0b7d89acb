#pragma once

#include <dxgi1_2.h>

#include "decode/render/viewer_surfaces.h"

namespace pelmar {

// The swap chain of the viewer's window. Only on the thread that made it.
class ViewerPresenter {
 public:
  ViewerPresenter(ViewerSurfaces& surfaces, ID3D11Device* device, HWND window, PixelSize size);
  ViewerPresenter(const ViewerPresenter&) = delete;
  ViewerPresenter& operator=(const ViewerPresenter&) = delete;
  ~ViewerPresenter();

  // An empty size means that the window is minimized.
  void resize(PixelSize size);

  // The placement is empty when no picture was shown: there is none, or the window is minimized
  // or occluded.
  ViewerPlacement present(const ViewerZoom& zoom);

 private:
  void createTarget();
  void checkOwner() const;

  ViewerSurfaces& surfaces_;
  ComPtr<ID3D11Device> device_;
  ComPtr<IDXGISwapChain1> swapChain_;
  ComPtr<ID3D11RenderTargetView> target_;
  PixelSize size_;
  bool minimized_ = false;
  const DWORD ownerThread_ = GetCurrentThreadId();
};

}  // namespace pelmar
