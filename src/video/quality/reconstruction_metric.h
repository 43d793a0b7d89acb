#pragma once

#include <windows.h>

#include <d3d11.h>

#include <stop_token>

#include "base/com.h"
#include "video/quality/visual_quality.h"

namespace pelmar {

// Compares a reconstruction with its captured frame on the GPU (see `measureReconstruction`). One
// thread at a time; the device is that thread's alone.
class ReconstructionMetric {
 public:
  explicit ReconstructionMetric(ID3D11Device* device);

  ReconstructionErrors measure(ID3D11ShaderResourceView* reference,
                               ID3D11ShaderResourceView* reconstruction,
                               const VisualQualityRequest& request, std::stop_token stop);
  // Until the GPU has done the work issued so far.
  void awaitGpu(std::stop_token stop);

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11ComputeShader> shader_;
  ComPtr<ID3D11Buffer> result_;
  ComPtr<ID3D11UnorderedAccessView> output_;
  ComPtr<ID3D11Buffer> readback_;
  ComPtr<ID3D11Buffer> parameters_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11Query> fence_;
};

}  // namespace pelmar
