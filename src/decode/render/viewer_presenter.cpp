#include "decode/render/viewer_presenter.h"

#include "base/check.h"

namespace pelmar {

ViewerPresenter::ViewerPresenter(ViewerSurfaces& surfaces, ID3D11Device* device, HWND window,
                                 PixelSize size)
    : surfaces_(surfaces), device_(device), size_(size) {
  require(device && window && !size.isEmpty() && is_within_window_bounds(size),
          "Invalid viewer window");
  ComPtr<IDXGIDevice> dxgiDevice;
  check_hr(device_.As(&dxgiDevice), "Viewer DXGI device");
  ComPtr<IDXGIAdapter> adapter;
  check_hr(dxgiDevice->GetAdapter(&adapter), "Viewer DXGI adapter");
  ComPtr<IDXGIFactory2> factory;
  check_hr(adapter->GetParent(IID_PPV_ARGS(&factory)), "Viewer DXGI factory");

  const DXGI_SWAP_CHAIN_DESC1 description{.Width = size.width,
                                          .Height = size.height,
                                          .Format = DXGI_FORMAT_R8G8B8A8_UNORM,
                                          .SampleDesc = {.Count = 1},
                                          .BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT,
                                          .BufferCount = 2,
                                          .Scaling = DXGI_SCALING_STRETCH,
                                          .SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD,
                                          .AlphaMode = DXGI_ALPHA_MODE_IGNORE};
  check_hr(
      factory->CreateSwapChainForHwnd(device, window, &description, nullptr, nullptr, &swapChain_),
      "Create viewer window presentation");
  check_hr(factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER),
           "Own viewer fullscreen flow");

  ComPtr<IDXGIDevice1> latency;
  check_hr(device_.As(&latency), "Viewer frame latency device");
  check_hr(latency->SetMaximumFrameLatency(1), "Limit viewer presentation latency");
  createTarget();
}

ViewerPresenter::~ViewerPresenter() {
  // Direct3D destroys objects lazily, and a window takes only one flip-model swap chain at a time.
  target_.Reset();
  swapChain_.Reset();
  ComPtr<ID3D11DeviceContext> context;
  device_->GetImmediateContext(&context);
  context->ClearState();
  context->Flush();
}

void ViewerPresenter::resize(PixelSize size) {
  checkOwner();
  minimized_ = size.isEmpty();
  if (minimized_ || size == size_) return;
  require(is_within_window_bounds(size), "Viewer window exceeds bounds");
  target_.Reset();
  check_hr(swapChain_->ResizeBuffers(0, size.width, size.height, DXGI_FORMAT_UNKNOWN, 0),
           "Resize viewer window");
  size_ = size;
  createTarget();
}

ViewerPlacement ViewerPresenter::present(const ViewerZoom& zoom) {
  checkOwner();
  if (minimized_) return {};
  const ViewerPlacement placement = surfaces_.draw(target_.Get(), size_, zoom);
  const HRESULT result = swapChain_->Present(1, 0);
  if (result == DXGI_STATUS_OCCLUDED) return {};
  check_hr(result, "Present viewer window");
  return placement;
}

void ViewerPresenter::createTarget() {
  ComPtr<ID3D11Texture2D> buffer;
  check_hr(swapChain_->GetBuffer(0, IID_PPV_ARGS(&buffer)), "Get viewer window surface");
  check_hr(device_->CreateRenderTargetView(buffer.Get(), nullptr, &target_),
           "Create viewer window target");
}

void ViewerPresenter::checkOwner() const {
  require(GetCurrentThreadId() == ownerThread_, "Viewer surface worker mismatch");
}

}  // namespace pelmar
