#pragma once

#include <memory>
#include <string>

#include "capture/gpu_device.h"

namespace pelmar {

// A full-screen draw that turns a texture upright or converts its colours. Capture thread only.
class DesktopRotation {
 public:
  // With a `shader`, the rotation is ignored.
  DesktopRotation(std::shared_ptr<GpuDevice> device, DXGI_MODE_ROTATION rotation,
                  const std::string& shader = {});

  // Fills the whole target. The caller holds the device's contextLock.
  void rotate(ID3D11Texture2D& source, ID3D11Texture2D& target) const;

 private:
  std::shared_ptr<GpuDevice> device_;
  ComPtr<ID3D11VertexShader> vertexShader_;
  ComPtr<ID3D11PixelShader> pixelShader_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
};

// The pixel shader from linear light in units of 80 nits, or from sRGB, to PQ or tone-mapped sRGB.
std::string pq_conversion_shader(bool toPQ, std::uint32_t whiteMilli, bool srgbInput);

}  // namespace pelmar
