#include "decode/render/viewer_renderer.h"

#include <d3dcompiler.h>

#include <array>
#include <string_view>

#include "base/check.h"

namespace pelmar {
namespace {

// One triangle of twice the picture's size covers it; what lies outside the picture is discarded.
constexpr std::string_view kShader = R"(
cbuffer Transform : register(b0) {
  float4 area;
  float4 yRange;
  float4 red;
  float4 green;
  float4 blue;
};
Texture2D<float> luma : register(t0);
Texture2D<float2> chroma : register(t1);
SamplerState sampling : register(s0);

struct Vertex {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

Vertex vs(uint id : SV_VertexID) {
  Vertex result;
  result.uv = float2((id << 1) & 2, id & 2);
  float2 p = area.xy + result.uv * area.zw;
  result.position = float4(2 * p.x - 1, 1 - 2 * p.y, 0, 1);
  return result;
}

float4 ps(Vertex input) : SV_Target {
  if (input.uv.x > 1 || input.uv.y > 1) discard;
  float3 c = float3((luma.Sample(sampling, input.uv) - yRange.x) * yRange.y,
                    (chroma.Sample(sampling, input.uv) - yRange.z) * yRange.w);
  return float4(saturate(float3(dot(red.xyz, c), dot(green.xyz, c), dot(blue.xyz, c))), 1);
}
)";

ComPtr<ID3DBlob> compile_viewer_shader(const char* entry, const char* profile) {
  ComPtr<ID3DBlob> code;
  check_hr(D3DCompile(kShader.data(), kShader.size(), "viewer", nullptr, nullptr, entry, profile,
                      D3DCOMPILE_ENABLE_STRICTNESS, 0, &code, nullptr),
           "Compile viewer GPU shader");
  return code;
}

}  // namespace

ViewerRenderer::ViewerRenderer(ID3D11Device* device) : device_(device) {
  require(device != nullptr, "Missing viewer GPU device");
  device->GetImmediateContext(&context_);

  const auto vertexCode = compile_viewer_shader("vs", "vs_5_0");
  const auto pixelCode = compile_viewer_shader("ps", "ps_5_0");
  check_hr(device->CreateVertexShader(vertexCode->GetBufferPointer(), vertexCode->GetBufferSize(),
                                      nullptr, &vertexShader_),
           "Create viewer vertex shader");
  check_hr(device->CreatePixelShader(pixelCode->GetBufferPointer(), pixelCode->GetBufferSize(),
                                     nullptr, &pixelShader_),
           "Create viewer pixel shader");

  const D3D11_BUFFER_DESC constants{.ByteWidth = sizeof(ViewerTransform),
                                    .Usage = D3D11_USAGE_DEFAULT,
                                    .BindFlags = D3D11_BIND_CONSTANT_BUFFER};
  check_hr(device->CreateBuffer(&constants, nullptr, &constants_), "Create viewer constants");

  const D3D11_SAMPLER_DESC sampler{.Filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT,
                                   .AddressU = D3D11_TEXTURE_ADDRESS_CLAMP,
                                   .AddressV = D3D11_TEXTURE_ADDRESS_CLAMP,
                                   .AddressW = D3D11_TEXTURE_ADDRESS_CLAMP,
                                   .ComparisonFunc = D3D11_COMPARISON_NEVER,
                                   .MaxLOD = D3D11_FLOAT32_MAX};
  check_hr(device->CreateSamplerState(&sampler, &sampler_), "Create viewer sampler");

  const D3D11_RASTERIZER_DESC rasterizer{
      .FillMode = D3D11_FILL_SOLID, .CullMode = D3D11_CULL_NONE, .DepthClipEnable = TRUE};
  check_hr(device->CreateRasterizerState(&rasterizer, &rasterizer_), "Create viewer rasterizer");
}

ViewerPlacement ViewerRenderer::draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                                     const ViewerZoom& zoom, const ViewerPicture& picture) {
  require(target && !targetSize.isEmpty() && targetSize.width <= kMaxViewerWindowSide &&
              targetSize.height <= kMaxViewerWindowSide,
          "Invalid viewer render target");
  constexpr std::array<float, 4> kBlack = {0, 0, 0, 1};
  context_->ClearRenderTargetView(target, kBlack.data());
  if (picture.generation == 0 || !picture.luma || !picture.chroma) return {};

  const auto placement = place_picture(targetSize, picture.size, zoom, picture.generation);
  const ViewerTransform transform = viewer_transform(placement, picture.colour);
  context_->UpdateSubresource(constants_.Get(), 0, nullptr, &transform, 0, 0);

  std::array planes = {picture.luma, picture.chroma};
  context_->OMSetRenderTargets(1, &target, nullptr);
  bindPipeline(targetSize);
  context_->PSSetShaderResources(0, planes.size(), planes.data());
  context_->Draw(3, 0);

  // While they are bound, the planes cannot be written and the window cannot be resized.
  planes = {};
  context_->PSSetShaderResources(0, planes.size(), planes.data());
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  check_hr(device_->GetDeviceRemovedReason(), "Viewer GPU device");
  return placement;
}

void ViewerRenderer::bindPipeline(PixelSize targetSize) {
  const D3D11_VIEWPORT viewport{.Width = static_cast<float>(targetSize.width),
                                .Height = static_cast<float>(targetSize.height),
                                .MaxDepth = 1};
  context_->OMSetBlendState(nullptr, nullptr, D3D11_DEFAULT_SAMPLE_MASK);
  context_->OMSetDepthStencilState(nullptr, 0);
  context_->RSSetState(rasterizer_.Get());
  context_->RSSetViewports(1, &viewport);
  context_->IASetInputLayout(nullptr);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context_->VSSetShader(vertexShader_.Get(), nullptr, 0);
  context_->GSSetShader(nullptr, nullptr, 0);
  context_->PSSetShader(pixelShader_.Get(), nullptr, 0);
  context_->VSSetConstantBuffers(0, 1, constants_.GetAddressOf());
  context_->PSSetConstantBuffers(0, 1, constants_.GetAddressOf());
  context_->PSSetSamplers(0, 1, sampler_.GetAddressOf());
}

D3D11_TEXTURE2D_DESC shader_texture_description(PixelSize size, DXGI_FORMAT format) {
  return {.Width = size.width,
          .Height = size.height,
          .MipLevels = 1,
          .ArraySize = 1,
          .Format = format,
          .SampleDesc = {.Count = 1},
          .Usage = D3D11_USAGE_DEFAULT,
          .BindFlags = D3D11_BIND_SHADER_RESOURCE};
}

}  // namespace pelmar
