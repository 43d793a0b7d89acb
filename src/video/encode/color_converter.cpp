#include "video/encode/color_converter.h"

#include <d3d11_1.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

constexpr auto kPQSource = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
constexpr auto kPQTarget = DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020;

constexpr RECT whole(PixelSize size) { return {0, 0, size.width, size.height}; }

}  // namespace

ColorConverter::ColorConverter(GpuDevice& gpu, PixelSize size, DXGI_FORMAT format, int fps,
                               std::string_view poolStep)
    : size_(size), format_(format), fps_(fps) {
  for (auto& surface : surfaces_) {
    surface = create_texture(gpu, size, format, poolStep, D3D11_BIND_RENDER_TARGET);
  }
  check_hr(gpu.device()->QueryInterface(IID_PPV_ARGS(&device_)), "D3D video device");
  check_hr(gpu.context()->QueryInterface(IID_PPV_ARGS(&context_)), "D3D video context");
}

void ColorConverter::confirmFormat(PixelSize sourceSize) {
  fitProcessor(sourceSize);
  UINT support = 0;
  check_hr(enumerator_->CheckVideoProcessorFormat(format_, &support), "GPU 4:4:4 converter");
  require(support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT, "No GPU 4:4:4 output");
  outputView(0, "GPU 4:4:4 output surface");
}

void ColorConverter::fitProcessor(PixelSize sourceSize) {
  if (sourceSize == sourceSize_) return;
  sourceSize_ = {};
  processor_.Reset();
  enumerator_.Reset();
  const DXGI_RATIONAL rate{static_cast<UINT>(fps_), 1};
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{
      .InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE,
      .InputFrameRate = rate,
      .InputWidth = static_cast<UINT>(sourceSize.width),
      .InputHeight = static_cast<UINT>(sourceSize.height),
      .OutputFrameRate = rate,
      .OutputWidth = static_cast<UINT>(size_.width),
      .OutputHeight = static_cast<UINT>(size_.height),
      .Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL};
  check_hr(device_->CreateVideoProcessorEnumerator(&content, &enumerator_), "GPU video converter");
  check_hr(device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_), "GPU video processor");
  // The driver's enhancements are made for films and blur text.
  context_->VideoProcessorSetStreamAutoProcessingMode(processor_.Get(), 0, FALSE);
  if (format_ == DXGI_FORMAT_P010) usePQ();
  sourceSize_ = sourceSize;
}

void ColorConverter::usePQ() {
  ComPtr<ID3D11VideoProcessorEnumerator1> enumerator;
  check_hr(enumerator_.As(&enumerator), "HDR conversion query");
  ComPtr<ID3D11VideoContext1> context;
  check_hr(context_.As(&context), "HDR video context");
  BOOL supported = FALSE;
  check_hr(enumerator->CheckVideoProcessorFormatConversion(DXGI_FORMAT_R10G10B10A2_UNORM, kPQSource,
                                                           format_, kPQTarget, &supported),
           "HDR conversion");
  require(supported, "No GPU PQ conversion");
  context->VideoProcessorSetStreamColorSpace1(processor_.Get(), 0, kPQSource);
  context->VideoProcessorSetOutputColorSpace1(processor_.Get(), kPQTarget);
}

ComPtr<ID3D11VideoProcessorOutputView> ColorConverter::outputView(std::size_t index,
                                                                  std::string_view step) {
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC description{D3D11_VPOV_DIMENSION_TEXTURE2D};
  ComPtr<ID3D11VideoProcessorOutputView> view;
  check_hr(device_->CreateVideoProcessorOutputView(&surface(index), enumerator_.Get(), &description,
                                                   &view),
           step);
  return view;
}

void ColorConverter::describeStream(PixelSize sourceSize) {
  ID3D11VideoProcessor* processor = processor_.Get();
  const RECT source = whole(sourceSize);
  const RECT target = whole(size_);
  context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
  context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &target);
  context_->VideoProcessorSetOutputTargetRect(processor, TRUE, &target);
  context_->VideoProcessorSetStreamFrameFormat(processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  if (format_ == DXGI_FORMAT_P010) return;
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE fullRangeRgb{};
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE studioBt709{
      .YCbCr_Matrix = 1, .Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235};
  context_->VideoProcessorSetStreamColorSpace(processor, 0, &fullRangeRgb);
  context_->VideoProcessorSetOutputColorSpace(processor, &studioBt709);
}

std::optional<std::size_t> ColorConverter::convert(ID3D11Texture2D& source, PixelSize sourceSize,
                                                   std::string_view step) {
  fitProcessor(sourceSize);
  const std::size_t index = std::ranges::find(held_, false) - held_.begin();
  if (index == held_.size()) return std::nullopt;

  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC description{.ViewDimension =
                                                              D3D11_VPIV_DIMENSION_TEXTURE2D};
  ComPtr<ID3D11VideoProcessorInputView> input;
  check_hr(device_->CreateVideoProcessorInputView(&source, enumerator_.Get(), &description, &input),
           "GPU input view");
  const auto output = outputView(index, "GPU output view");
  describeStream(sourceSize);
  const D3D11_VIDEO_PROCESSOR_STREAM stream{.Enable = TRUE, .pInputSurface = input.Get()};
  check_hr(context_->VideoProcessorBlt(processor_.Get(), output.Get(), 0, 1, &stream), step);
  return index;
}

SurfaceTransfer::SurfaceTransfer(GpuDevice& gpu, PixelSize size, ID3D11Device* other,
                                 DWORD alignment)
    : gpu_(gpu), size_(size), alignment_(alignment) {
  D3D11_TEXTURE2D_DESC description{.Width = static_cast<UINT>(size.width),
                                   .Height = static_cast<UINT>(size.height),
                                   .MipLevels = 1,
                                   .ArraySize = 1,
                                   .Format = DXGI_FORMAT_NV12,
                                   .SampleDesc = {.Count = 1},
                                   .Usage = D3D11_USAGE_STAGING,
                                   .CPUAccessFlags = D3D11_CPU_ACCESS_READ};
  check_hr(gpu.device()->CreateTexture2D(&description, nullptr, &staging_),
           "Create encoder transfer surface");
  if (!other) return;
  other->GetImmediateContext(&otherContext_);
  description.Usage = D3D11_USAGE_DEFAULT;
  description.CPUAccessFlags = 0;
  for (auto& surface : otherSurfaces_) {
    check_hr(other->CreateTexture2D(&description, nullptr, &surface),
             "Create alternate GPU surface");
  }
}

ComPtr<IMFMediaBuffer> SurfaceTransfer::carry(ID3D11Texture2D& surface, std::size_t index) {
  gpu_.context()->CopyResource(staging_.Get(), &surface);
  D3D11_MAPPED_SUBRESOURCE rows{};
  check_hr(gpu_.context()->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &rows),
           "Map encoder transfer surface");
  const ScopeExit unmap([&] { gpu_.context()->Unmap(staging_.Get(), 0); });
  if (!otherContext_) return packRows(rows);
  ID3D11Texture2D* target = otherSurfaces_[index].Get();
  otherContext_->UpdateSubresource(target, 0, nullptr, rows.pData, rows.RowPitch, 0);
  return wrap_surface(*target, "Alternate GPU input buffer");
}

ComPtr<IMFMediaBuffer> SurfaceTransfer::packRows(const D3D11_MAPPED_SUBRESOURCE& rows) const {
  const DWORD width = size_.width;
  const DWORD rowCount = size_.height + size_.height / 2;
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(MFCreateAlignedMemoryBuffer(width * rowCount, alignment_ ? alignment_ - 1 : 0, &buffer),
           "CPU encoder input buffer");
  BYTE* target = nullptr;
  check_hr(buffer->Lock(&target, nullptr, nullptr), "Lock CPU encoder buffer");
  for (std::size_t row = 0; row < rowCount; ++row) {
    std::memcpy(target + row * width, static_cast<BYTE*>(rows.pData) + row * rows.RowPitch, width);
  }
  check_hr(buffer->Unlock(), "Unlock CPU encoder buffer");
  check_hr(buffer->SetCurrentLength(width * rowCount), "CPU encoder buffer length");
  return buffer;
}

}  // namespace pelmar
