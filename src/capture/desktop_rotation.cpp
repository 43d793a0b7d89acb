#include "capture/desktop_rotation.h"

#include <d3dcompiler.h>

#include <format>

#include "base/check.h"

namespace pelmar {
namespace {

// One triangle that covers the target, made from the vertex ids alone.
constexpr std::string_view kVertexShader =
    "float4 main(uint id:SV_VertexID):SV_Position{float2 p=float2((id<<1)&2,id&2);return float4(p*float2(2,-2)+float2(-1,1),0,1);}";

constexpr char kLoadColour[] =
    "Texture2D<float4> image:register(t0);"
    "float4 main(float4 pos:SV_Position):SV_Target{"
    "float3 rgb=image.Load(int3(int2(pos.xy),0)).rgb;";

// 2.5375 puts SDR white at the HDR reference white of 203 nits.
constexpr char kDecodeSrgb[] =
    "rgb=lerp(rgb/12.92,pow((rgb+0.055)/1.055,2.4),step(0.04045,rgb))*2.5375;";

// BT.709 primaries to BT.2020, then the curve of SMPTE ST 2084.
constexpr char kEncodePq[] =
    "rgb=float3(dot(rgb,float3(0.627404,0.329283,0.043313)),"
    "dot(rgb,float3(0.069097,0.919540,0.011363)),"
    "dot(rgb,float3(0.016391,0.088013,0.895596)));"
    "float3 y=pow(saturate(rgb*(80.0/10000.0)),2610.0/16384.0);"
    "rgb=pow((3424.0/4096.0+2413.0/128.0*y)/(1.0+2392.0/128.0*y),2523.0/32.0);";

// The shoulder has one gain for all channels, so that bright saturated colours keep their hue.
constexpr char kEncodeToneMapped[] =
    "float peak=max(rgb.r,max(rgb.g,rgb.b));"
    "if(peak>0.75)rgb*=(1.0-0.25/(1.0+4.0*(peak-0.75)))/peak;"
    "rgb=lerp(rgb*12.92,1.055*pow(rgb,1.0/2.4)-0.055,step(0.0031308,rgb));";

const char* source_index(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return "int2(p.y,h-1-p.x)";
    case DXGI_MODE_ROTATION_ROTATE180:
      return "int2(w-1-p.x,h-1-p.y)";
    case DXGI_MODE_ROTATION_ROTATE270:
      return "int2(w-1-p.y,p.x)";
    default:
      return "p";
  }
}

std::string rotation_shader(DXGI_MODE_ROTATION rotation) {
  return std::string(
             "Texture2D<float4> image:register(t0);float4 main(float4 pos:SV_Position):SV_Target{uint w,h;image.GetDimensions(w,h);int2 p=int2(pos.xy);return image.Load(int3(") +
         source_index(rotation) + ",0));}";
}

ComPtr<ID3DBlob> compile(std::string_view text, const char* profile, const char* step) {
  ComPtr<ID3DBlob> code;
  check_hr(D3DCompile(text.data(), text.size(), nullptr, nullptr, nullptr, "main", profile,
                      D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, nullptr),
           step);
  return code;
}

}  // namespace

DesktopRotation::DesktopRotation(std::shared_ptr<GpuDevice> device, DXGI_MODE_ROTATION rotation,
                                 const std::string& shader)
    : device_(std::move(device)) {
  const auto vertex = compile(kVertexShader, "vs_4_0", "Desktop rotation vertex shader");
  const auto pixel = compile(shader.empty() ? rotation_shader(rotation) : shader, "ps_4_0",
                             "Desktop rotation pixel shader");
  ID3D11Device& d3d = *device_->device();
  check_hr(d3d.CreateVertexShader(vertex->GetBufferPointer(), vertex->GetBufferSize(), nullptr,
                                  &vertexShader_),
           "Desktop rotation vertex");
  check_hr(d3d.CreatePixelShader(pixel->GetBufferPointer(), pixel->GetBufferSize(), nullptr,
                                 &pixelShader_),
           "Desktop rotation pixel");
  const D3D11_RASTERIZER_DESC state{
      .FillMode = D3D11_FILL_SOLID, .CullMode = D3D11_CULL_NONE, .DepthClipEnable = TRUE};
  check_hr(d3d.CreateRasterizerState(&state, &rasterizer_), "Desktop rotation rasterizer");
}

void DesktopRotation::rotate(ID3D11Texture2D& source, ID3D11Texture2D& target) const {
  D3D11_TEXTURE2D_DESC description{};
  target.GetDesc(&description);
  ComPtr<ID3D11ShaderResourceView> sourceView;
  check_hr(device_->device()->CreateShaderResourceView(&source, nullptr, &sourceView),
           "Desktop rotation source");
  ComPtr<ID3D11RenderTargetView> targetView;
  check_hr(device_->device()->CreateRenderTargetView(&target, nullptr, &targetView),
           "Desktop rotation target");

  ID3D11DeviceContext& context = *device_->context();
  const D3D11_VIEWPORT viewport{.Width = static_cast<float>(description.Width),
                                .Height = static_cast<float>(description.Height),
                                .MaxDepth = 1};
  context.RSSetViewports(1, &viewport);
  context.RSSetState(rasterizer_.Get());
  context.IASetInputLayout(nullptr);
  context.IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context.VSSetShader(vertexShader_.Get(), nullptr, 0);
  context.PSSetShader(pixelShader_.Get(), nullptr, 0);
  context.PSSetShaderResources(0, 1, sourceView.GetAddressOf());
  context.OMSetRenderTargets(1, targetView.GetAddressOf(), nullptr);
  context.OMSetBlendState(nullptr, nullptr, D3D11_DEFAULT_SAMPLE_MASK);
  context.OMSetDepthStencilState(nullptr, 0);
  context.Draw(3, 0);

  // The encoder reads the target next, and cannot while it is bound for output.
  ID3D11ShaderResourceView* const none = nullptr;
  context.PSSetShaderResources(0, 1, &none);
  context.OMSetRenderTargets(0, nullptr, nullptr);
}

std::string pq_conversion_shader(bool toPQ, std::uint32_t whiteMilli, bool srgbInput) {
  std::string text = kLoadColour;
  if (srgbInput) text += kDecodeSrgb;
  if (toPQ) {
    text += kEncodePq;
  } else {
    text += std::format("rgb=max(rgb,0)*(1000.0/{}.0);{}", whiteMilli, kEncodeToneMapped);
  }
  return text + "return float4(rgb,1);}";
}

}  // namespace pelmar
