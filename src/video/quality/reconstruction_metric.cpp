/*
 * Runs the comparison shader on two textures and brings its partial sums back to the processor as
 * two mean errors. The constructor builds each GPU object once, and every measurement reuses them.
 * A measurement uploads its parameters, dispatches, copies the result to a readable buffer and
 * polls an event query until the copy is done. Waiting for other GPU work uses the same query and
 * the same time limit, so the two calls must not overlap.
 */
#include "video/quality/reconstruction_metric.h"

#include <d3dcompiler.h>

#include <cfloat>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/check.h"
#include "base/clock.h"

namespace pelmar {

namespace {

// One pair of floats for each thread group: 16 x 8 groups, as dispatched in `measure`. The
// shader's output index and this count must change together.
constexpr UINT kPartialSums = 128;
// Counted from the flush, for each wait separately.
constexpr std::int64_t kGpuBudgetUS = 100'000;

}  // namespace

ReconstructionMetric::ReconstructionMetric(ID3D11Device* device) : device_(device) {
  device_->GetImmediateContext(&context_);
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  check_hr(D3DCompile(kReconstructionMetricSource, std::strlen(kReconstructionMetricSource),
                      "local reconstruction metric", nullptr, nullptr, "main", "cs_5_0",
                      D3DCOMPILE_ENABLE_STRICTNESS, 0, &code, &errors),
           "Compile reconstruction metric");
  check_hr(device_->CreateComputeShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                        &shader_),
           "Create reconstruction metric");

  D3D11_BUFFER_DESC result{};
  // Each element is a float2 of 8 bytes, colour then gradient, so the buffer holds 1024 bytes.
  result.ByteWidth = kPartialSums * 8;
  result.Usage = D3D11_USAGE_DEFAULT;
  result.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
  result.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
  result.StructureByteStride = 8;
  check_hr(device_->CreateBuffer(&result, nullptr, &result_), "Create metric reduction");
  D3D11_UNORDERED_ACCESS_VIEW_DESC view{};
  // A view of a structured buffer must have no format; the stride comes from the buffer.
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
  view.Buffer.FirstElement = 0;
  view.Buffer.NumElements = kPartialSums;
  check_hr(device_->CreateUnorderedAccessView(result_.Get(), &view, &output_),
           "Create metric output");
  // The processor cannot map the default-usage result buffer, so results pass through this one.
  // CopyResource needs both to have the same size.
  D3D11_BUFFER_DESC staging{};
  staging.ByteWidth = kPartialSums * 8;
  staging.Usage = D3D11_USAGE_STAGING;
  staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  check_hr(device_->CreateBuffer(&staging, nullptr, &readback_), "Create scalar readback");
  D3D11_BUFFER_DESC constants{};
  // Four floats, in the order of the shader's cbuffer; Direct3D 11 requires a multiple of 16
  // bytes.
  constants.ByteWidth = 16;
  constants.Usage = D3D11_USAGE_DEFAULT;
  constants.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  check_hr(device_->CreateBuffer(&constants, nullptr, &parameters_), "Create metric parameters");

  D3D11_SAMPLER_DESC sampler{};
  // Linear and clamped, to agree with `sampleBilinear`: a sample past the edge repeats the edge
  // texel.
  sampler.Filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MinLOD = 0;
  sampler.MaxLOD = FLT_MAX;
  check_hr(device_->CreateSamplerState(&sampler, &sampler_), "Create metric sampler");
  D3D11_QUERY_DESC query{};
  query.Query = D3D11_QUERY_EVENT;
  check_hr(device_->CreateQuery(&query, &fence_), "Create metric fence");
}

ReconstructionErrors ReconstructionMetric::measure(ID3D11ShaderResourceView* reference,
                                                   ID3D11ShaderResourceView* reconstruction,
                                                   const VisualQualityRequest& request,
                                                   std::stop_token stop) {
  // The jitter depends only on the window's start time, so frames and candidates measured with the
  // same request are sampled at the same points.
  const MetricOffset offset = metricOffset(request.startedAtUS);
  // The shader takes the size from the request and not from the texture, so `reference` must have
  // exactly that size.
  const float parameters[4] = {static_cast<float>(request.width),
                               static_cast<float>(request.height), offset.x, offset.y};
  context_->UpdateSubresource(parameters_.Get(), 0, nullptr, parameters, 0, 0);

  ID3D11ShaderResourceView* views[2] = {reference, reconstruction};
  ID3D11Buffer* buffers[1] = {parameters_.Get()};
  ID3D11SamplerState* samplers[1] = {sampler_.Get()};
  ID3D11UnorderedAccessView* outputs[1] = {output_.Get()};
  context_->CSSetShader(shader_.Get(), nullptr, 0);
  context_->CSSetShaderResources(0, 2, views);
  context_->CSSetSamplers(0, 1, samplers);
  context_->CSSetConstantBuffers(0, 1, buffers);
  context_->CSSetUnorderedAccessViews(0, 1, outputs, nullptr);
  context_->Dispatch(16, 8, 1);
  // Unbinding lets the caller draw into the reconstruction again; Direct3D 11 does not let a
  // texture be shader input and render target at once.
  ID3D11ShaderResourceView* noViews[4] = {};
  ID3D11UnorderedAccessView* noOutputs[1] = {};
  context_->CSSetShaderResources(0, 4, noViews);
  context_->CSSetUnorderedAccessViews(0, 1, noOutputs, nullptr);
  context_->CSSetShader(nullptr, nullptr, 0);
  context_->CopyResource(readback_.Get(), result_.Get());
  // Issued after the copy, so the query's completion covers the copy as well as the dispatch.
  context_->End(fence_.Get());
  // The poll below asks not to flush, so the commands must be submitted here or the wait might
  // never end.
  context_->Flush();
  const std::int64_t dispatched = monotonic_microseconds();

  for (;;) {
    const HRESULT polled =
        context_->GetData(fence_.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH);
    check_hr(polled, "Poll metric fence");
    // GetData gives S_FALSE, which is also a success code, while work is pending. Completion is
    // tested before the stop request, so a finished result is still returned.
    if (polled == S_OK) break;
    if (stop.stop_requested() || monotonic_microseconds() - dispatched > kGpuBudgetUS)
      throw std::runtime_error("Metric unavailable within worker budget");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  check_hr(context_->Map(readback_.Get(), 0, D3D11_MAP_READ, 0, &mapped), "Read metric scalars");
  const float* sums = static_cast<const float*>(mapped.pData);
  double colour = 0;
  double gradient = 0;
  // Each group has already averaged its 256 cells, so the plain mean of the 128 pairs is the mean
  // over the whole grid.
  for (UINT i = 0; i < kPartialSums; ++i) {
    colour += sums[2 * i];
    gradient += sums[2 * i + 1];
  }
  context_->Unmap(readback_.Get(), 0);
  return {colour / kPartialSums, gradient / kPartialSums};
}

void ReconstructionMetric::awaitGpu(std::stop_token stop) {
  context_->End(fence_.Get());
  context_->Flush();
  const std::int64_t issued = monotonic_microseconds();
  for (;;) {
    // Without the do-not-flush flag, polling may itself submit commands. The loop yields instead
    // of sleeping 1 ms, which notices completion sooner but uses more processor time.
    const HRESULT polled = context_->GetData(fence_.Get(), nullptr, 0, 0);
    check_hr(polled, "Poll codec completion");
    if (polled == S_OK) return;
    if (stop.stop_requested() || monotonic_microseconds() - issued > kGpuBudgetUS)
      throw std::runtime_error("Codec completion exceeded worker budget");
    SwitchToThread();
  }
}

}  // namespace pelmar
