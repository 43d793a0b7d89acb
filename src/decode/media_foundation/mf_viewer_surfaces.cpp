/*
 * Copies the visible part of a decoded slice into an NV12 texture of its own and draws from that.
 * present rebuilds the texture and its two plane views when the size changes, then records the
 * colour and generation that draw passes to the renderer together with the views.
 */
#include "decode/media_foundation/mf_viewer_surfaces.h"

#include "base/check.h"

namespace pelmar {

MFViewerSurfaces::MFViewerSurfaces(ID3D11Device* device) : device_(device), renderer_(device) {
  device->GetImmediateContext(&context_);
}

void MFViewerSurfaces::present(const MFViewerFrame& frame, std::uint64_t generation) {
  if (frame.size != size_) createTexture(frame.size);
  // In Direct3D 11 both planes of an NV12 slice form one subresource, so a single copy with a box
  // in luma pixels moves luma and chroma.
  context_->CopySubresourceRegion(texture_.Get(), 0, 0, 0, 0, frame.texture, frame.subresource,
                                  &frame.box);
  colour_ = frame.colour;
  generation_ = generation;
}

void MFViewerSurfaces::forgetPicture() {
  luma_.Reset();
  chroma_.Reset();
  texture_.Reset();
  generation_ = 0;
  // With the size cleared, the next present builds a new texture even for a picture of the same
  // size.
  size_ = {};
}

ViewerPlacement MFViewerSurfaces::draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                                       const ViewerZoom& zoom) {
  return renderer_.draw(target, targetSize, zoom,
                        {size_, generation_, colour_, luma_.Get(), chroma_.Get()});
}

void MFViewerSurfaces::createTexture(PixelSize size) {
  forgetPicture();
  const auto description = shader_texture_description(size, DXGI_FORMAT_NV12);
  check_hr(device_->CreateTexture2D(&description, nullptr, &texture_),
           "Create viewer NV12 surface");
  luma_ = createView(DXGI_FORMAT_R8_UNORM, "Create viewer luma view");
  chroma_ = createView(DXGI_FORMAT_R8G8_UNORM, "Create viewer chroma view");
  // Set last: if a step above throws, size_ stays empty and the next present starts over.
  size_ = size;
}

// The format chooses the plane.
ComPtr<ID3D11ShaderResourceView> MFViewerSurfaces::createView(DXGI_FORMAT format,
                                                              const char* step) {
  const D3D11_SHADER_RESOURCE_VIEW_DESC description{.Format = format,
                                                    .ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D,
                                                    .Texture2D = {.MipLevels = 1}};
  ComPtr<ID3D11ShaderResourceView> view;
  check_hr(device_->CreateShaderResourceView(texture_.Get(), &description, &view), step);
  return view;
}

}  // namespace pelmar
