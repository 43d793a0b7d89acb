#pragma once

#include <windows.h>

#include <d3d11.h>

#include "base/com.h"
#include "decode/render/picture_geometry.h"

namespace pelmar {

// A 4:2:0 picture on the GPU. The views belong to whoever made it.
struct ViewerPicture {
  PixelSize size;
  // 0 when there is no picture.
  std::uint64_t generation = 0;
  PictureColour colour;
  ID3D11ShaderResourceView* luma = nullptr;
  // Cb and Cr interleaved, at half the size.
  ID3D11ShaderResourceView* chroma = nullptr;
};

// Draws a picture as RGB, fitted, zoomed and panned. Only on the thread that uses the device's
// immediate context.
class ViewerRenderer {
 public:
  explicit ViewerRenderer(ID3D11Device* device);

  // Without a picture the target turns black and the placement is empty.
  ViewerPlacement draw(ID3D11RenderTargetView* target, PixelSize targetSize, const ViewerZoom& zoom,
                       const ViewerPicture& picture);

 private:
  void bindPipeline(PixelSize targetSize);

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VertexShader> vertexShader_;
  ComPtr<ID3D11PixelShader> pixelShader_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
};

// A texture of one slice that only shaders read.
D3D11_TEXTURE2D_DESC shader_texture_description(PixelSize size, DXGI_FORMAT format);

}  // namespace pelmar
