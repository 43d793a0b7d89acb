#pragma once

#include "decode/media_foundation/mf_viewer_decoder.h"
#include "decode/render/viewer_surfaces.h"

namespace pelmar {

// A copy of the decoder's newest picture, whose own textures shaders may not read. Decode thread
// only.
class MFViewerSurfaces final : public ViewerSurfaces {
 public:
  explicit MFViewerSurfaces(ID3D11Device* device);

  void present(const MFViewerFrame& frame, std::uint64_t generation);

  void forgetPicture() override;
  ViewerPlacement draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                       const ViewerZoom& zoom) override;

 private:
  void createTexture(PixelSize size);
  ComPtr<ID3D11ShaderResourceView> createView(DXGI_FORMAT format, const char* step);

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ViewerRenderer renderer_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<ID3D11ShaderResourceView> luma_;
  ComPtr<ID3D11ShaderResourceView> chroma_;
  std::uint64_t generation_ = 0;
  PixelSize size_;
  PictureColour colour_;
};

}  // namespace pelmar
