#include "video/quality/measured_encoder.h"

#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "base/check.h"
#include "base/clock.h"
#include "capture/gpu_device.h"
#include "capture/texture_frame.h"
#include "video/quality/quality_decoding.h"
#include "video/quality/reconstruction_metric.h"

namespace pelmar {

namespace {

constexpr std::int64_t kWindowBudgetUS = 1'000'000;
constexpr auto kUnitWait = std::chrono::milliseconds(150);
constexpr DWORD kSourceLeaseMS = 100;

bool isSupportedReferenceFormat(DXGI_FORMAT format) {
  return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM;
}

// The window's textures as the measuring device sees them, held under key 1 until released.
struct OpenedWindow {
  OpenedWindow() = default;
  OpenedWindow(const OpenedWindow&) = delete;
  OpenedWindow& operator=(const OpenedWindow&) = delete;
  ~OpenedWindow() {
    for (std::size_t i = 0; i < leases.size(); ++i)
      if (acquired[i]) leases[i]->ReleaseSync(0);
  }

  std::array<ComPtr<ID3D11Texture2D>, kQualityWindowFrames> textures;
  std::array<ComPtr<IDXGIKeyedMutex>, kQualityWindowFrames> leases;
  std::array<bool, kQualityWindowFrames> acquired{};
};

// The units of one candidate's encoder, as its worker hands them over.
struct UnitQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PelmarStreamAccessUnit> units;
  std::string error;
};

}  // namespace

HEVCVisualProbe::HEVCVisualProbe(std::shared_ptr<GpuDevice> device,
                                 VisualQualityCallbacks callbacks, int fps,
                                 QualityWindowSchedule& schedule)
    : device_(std::move(device)),
      callbacks_(std::move(callbacks)),
      fps_(std::clamp(fps, 15, 120)),
      collector_(callbacks_, fps_, schedule),
      thread_([this](std::stop_token stop) { run(stop); }) {}

HEVCVisualProbe::~HEVCVisualProbe() {
  thread_.request_stop();
  {
    std::lock_guard lock(state_);
    wake_.notify_all();
  }
  thread_.join();
}

void HEVCVisualProbe::offer(const webrtc::VideoFrame& frame) noexcept {
  try {
    const std::int64_t now = monotonic_microseconds();
    const VisualQualityRequest request = callbacks_.request(now);
    std::unique_lock lock(state_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto buffer = frame.video_frame_buffer();
    const bool native = buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative;
    const bool ready = collector_.offer(now, request, frame.timestamp_us(), native,
                                        [&] { return copyFrame(request, frame); });
    if (ready) wake_.notify_all();
  } catch (...) {
    // A host whose request fails has asked for nothing.
  }
}

void HEVCVisualProbe::abandonCollecting() noexcept {
  std::lock_guard lock(state_);
  collector_.abandon(monotonic_microseconds());
}

ComPtr<ID3D11Texture2D> HEVCVisualProbe::copyFrame(const VisualQualityRequest& request,
                                                   const webrtc::VideoFrame& frame) {
  auto* source = static_cast<TextureFrame*>(frame.video_frame_buffer().get());
  D3D11_TEXTURE2D_DESC description{};
  source->texture()->GetDesc(&description);
  checkQualityReference(request, static_cast<std::int32_t>(description.Width),
                        static_cast<std::int32_t>(description.Height),
                        isSupportedReferenceFormat(description.Format));
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  description.CPUAccessFlags = 0;
  description.MiscFlags =
      D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  ComPtr<ID3D11Texture2D> copy;
  check_hr(device_->device()->CreateTexture2D(&description, nullptr, &copy),
           "Create quality window source");
  ComPtr<IDXGIKeyedMutex> lease;
  check_hr(copy.As(&lease), "Quality window source lease");
  if (lease->AcquireSync(0, 0) != S_OK) throw std::runtime_error("Quality window busy");
  {
    std::lock_guard context(device_->contextLock());
    device_->context()->CopyResource(copy.Get(), source->texture());
    device_->context()->Flush();
  }
  check_hr(lease->ReleaseSync(1), "Publish quality window");
  return copy;
}

void HEVCVisualProbe::run(std::stop_token stop) {
  ComApartment apartment;
  while (!stop.stop_requested()) {
    Window window;
    {
      std::unique_lock lock(state_);
      if (!wake_.wait(lock, stop, [&] { return collector_.ready().has_value(); })) break;
      window = std::move(*collector_.ready());
      collector_.ready().reset();
    }
    bool delivered = false;
    QualityWindowOutcome outcome = QualityWindowOutcome::failed;
    try {
      delivered = measureWindow(window, stop);
      if (delivered) outcome = QualityWindowOutcome::reported;
    } catch (const Obsolete&) {
      outcome = QualityWindowOutcome::obsolete;
    } catch (...) {
    }
    if (!delivered && outcome != QualityWindowOutcome::obsolete && stop.stop_requested())
      outcome = QualityWindowOutcome::stopped;
    const VisualQualityRequest request = window.request;
    window.frames.clear();

    bool wantsMore = false;
    try {
      if (!delivered && callbacks_.abandon) callbacks_.abandon(request);
      if (delivered && callbacks_.wantsMore)
        wantsMore = callbacks_.wantsMore(monotonic_microseconds());
    } catch (...) {
    }
    std::lock_guard lock(state_);
    collector_.finish(outcome, request, monotonic_microseconds(), wantsMore);
  }
  metric_.reset();
  probeDevice_.reset();
}

bool HEVCVisualProbe::measureWindow(Window& window, std::stop_token stop) {
  const VisualQualityRequest& request = window.request;
  const std::int64_t start = monotonic_microseconds();
  auto current = [&](std::int64_t now) {
    return sameVisualQualityRequest(callbacks_.request(now), request);
  };
  if (!current(start)) throw Obsolete{};
  if (window.frames.size() != kQualityWindowFrames)
    throw std::runtime_error("Incomplete quality window");

  if (!probeDevice_) {
    auto device = std::make_shared<GpuDevice>(std::wstring(device_->outputDesc().DeviceName));
    ComPtr<IDXGIDevice> dxgi;
    check_hr(device->device()->QueryInterface(IID_PPV_ARGS(&dxgi)), "Quality decoder adapter");
    // Only a wish: the measurement is bounded by its time budgets either way.
    dxgi->SetGPUThreadPriority(-7);
    metric_ = std::make_unique<ReconstructionMetric>(device->device());
    probeDevice_ = std::move(device);
  }
  ID3D11Device* device = probeDevice_->device();
  ComPtr<IDXGIDevice> dxgi;
  check_hr(device->QueryInterface(IID_PPV_ARGS(&dxgi)), "Quality decoder adapter");
  ComPtr<IDXGIAdapter> adapter;
  check_hr(dxgi->GetAdapter(&adapter), "Quality adapter");
  DXGI_ADAPTER_DESC adapterDescription{};
  check_hr(adapter->GetDesc(&adapterDescription), "Quality adapter identity");
  ComPtr<ID3D11Device1> device1;
  check_hr(device->QueryInterface(IID_PPV_ARGS(&device1)), "Quality device1");

  OpenedWindow opened;
  for (std::size_t i = 0; i < kQualityWindowFrames; ++i) {
    ComPtr<IDXGIResource1> resource;
    check_hr(window.frames[i].texture.As(&resource), "Quality source resource");
    HANDLE shared = nullptr;
    check_hr(resource->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &shared),
             "Share quality frame");
    const HRESULT openedResult =
        device1->OpenSharedResource1(shared, IID_PPV_ARGS(&opened.textures[i]));
    CloseHandle(shared);
    check_hr(openedResult, "Open quality frame");
    check_hr(opened.textures[i].As(&opened.leases[i]), "Quality source lease");
    if (opened.leases[i]->AcquireSync(1, kSourceLeaseMS) != S_OK)
      throw std::runtime_error("Quality source unavailable");
    opened.acquired[i] = true;
  }
  ComPtr<ID3D11ShaderResourceView> reference;
  check_hr(device->CreateShaderResourceView(opened.textures[3].Get(), nullptr, &reference),
           "Quality native reference");

  VisualQualityReport report;
  report.request = request;
  const std::int32_t edges[3] = {window.candidates.current, window.candidates.lower,
                                 window.candidates.alternative};
  for (const std::int32_t edge : edges) {
    if (edge == 0) continue;
    const std::int64_t now = monotonic_microseconds();
    if (stop.stop_requested() || !current(now)) throw Obsolete{};
    if (now - start > kWindowBudgetUS) throw std::runtime_error("Quality window expired");

    const QualityTargetSize target = qualityTargetSize(request, edge);
    D3D11_TEXTURE2D_DESC description{};
    description.Width = static_cast<UINT>(target.width);
    description.Height = static_cast<UINT>(target.height);
    description.MipLevels = 1;
    description.ArraySize = 1;
    description.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    description.SampleDesc.Count = 1;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    ComPtr<ID3D11Texture2D> reconstruction;
    check_hr(device->CreateTexture2D(&description, nullptr, &reconstruction),
             "Quality reconstruction");
    ComPtr<ID3D11RenderTargetView> targetView;
    check_hr(device->CreateRenderTargetView(reconstruction.Get(), nullptr, &targetView),
             "Quality target");
    ComPtr<ID3D11ShaderResourceView> reconstructionView;
    check_hr(device->CreateShaderResourceView(reconstruction.Get(), nullptr, &reconstructionView),
             "Quality reconstruction view");

    QualityDecoding decoding(adapterDescription.AdapterLuid, device, targetView.Get(), target.width,
                             target.height);
    auto queue = std::make_shared<UnitQueue>();
    auto encoder = makePelmarStreamEncoder(probeDevice_,
                                           {.onUnit =
                                                [queue](PelmarStreamAccessUnit unit) {
                                                  std::lock_guard lock(queue->mutex);
                                                  if (queue->units.size() < 4)
                                                    queue->units.push_back(std::move(unit));
                                                  queue->ready.notify_all();
                                                },
                                            .onError =
                                                [queue](std::string text) {
                                                  std::lock_guard lock(queue->mutex);
                                                  queue->error = std::move(text);
                                                  queue->ready.notify_all();
                                                }},
                                           StreamEncoderOptions{});
    encoder->start({{target.width, target.height}, fps_, request.bitrate});

    std::uint64_t total = 0;
    std::int64_t worstEncode = 0;
    std::int64_t worstDecode = 0;
    for (std::size_t i = 0; i < kQualityWindowFrames; ++i) {
      if (stop.stop_requested()) throw std::runtime_error("Quality cancelled");
      const std::int64_t timestamp = window.frames[i].timestampUS;
      encoder->submit(webrtc::VideoFrame::Builder()
                          .set_video_frame_buffer(webrtc::make_ref_counted<TextureFrame>(
                              opened.textures[i], request.width, request.height, [] {}))
                          .set_timestamp_us(timestamp)
                          .build());
      PelmarStreamAccessUnit unit;
      {
        std::unique_lock lock(queue->mutex);
        const bool arrived = queue->ready.wait_for(
            lock, kUnitWait, [&] { return !queue->units.empty() || !queue->error.empty(); });
        if (!arrived || !queue->error.empty())
          throw std::runtime_error("Quality encoder unavailable");
        unit = std::move(queue->units.front());
        queue->units.pop_front();
      }
      if (unit.capturedAt.time_since_epoch().count() != timestamp || unit.key != (i == 0))
        throw std::runtime_error("Quality I/P window identity mismatch");
      total += unit.records.size();
      worstEncode = std::max<std::int64_t>(worstEncode, unit.encodeTime.count());
      const std::int64_t t0 = monotonic_microseconds();
      const double seconds =
          static_cast<double>(timestamp - window.frames[0].timestampUS) / 1'000'000;
      decoding.feed(unit.records.data(), unit.records.size(), seconds,
                    static_cast<std::int64_t>(seconds * 10'000'000));
      metric_->awaitGpu(stop);
      worstDecode = std::max(worstDecode, monotonic_microseconds() - t0);
    }
    encoder->stop();
    if (decoding.decoded() != 4 || !decoding.betweenRecords())
      throw std::runtime_error("Incomplete quality window");

    const ReconstructionErrors errors =
        metric_->measure(reference.Get(), reconstructionView.Get(), request, stop);
    report.rows[report.rowCount++] = {edge,        errors.colour, errors.gradient, (total + 3) / 4,
                                      worstEncode, worstDecode};
  }

  const std::int64_t now = monotonic_microseconds();
  if (!current(now)) throw Obsolete{};
  if (stop.stop_requested() || report.rowCount < 2 || now - start > kWindowBudgetUS) return false;
  {
    std::lock_guard lock(state_);
    collector_.candidates().countReport(request);
  }
  report.measuredAtUS = monotonic_microseconds();
  callbacks_.report(report);
  return true;
}

MeasuredHEVCEncoder::MeasuredHEVCEncoder(std::unique_ptr<PelmarStreamEncoder> inner,
                                         std::shared_ptr<GpuDevice> gpu,
                                         VisualQualityCallbacks callbacks)
    : inner_(std::move(inner)), gpu_(std::move(gpu)), callbacks_(std::move(callbacks)) {}

MeasuredHEVCEncoder::~MeasuredHEVCEncoder() {
  probe_.reset();
  inner_->stop();
}

void MeasuredHEVCEncoder::start(const StreamParameters& parameters) {
  probe_.reset();
  inner_->stop();
  inner_->start(parameters);
  try {
    probe_ = std::make_unique<HEVCVisualProbe>(gpu_, callbacks_, parameters.fps, schedule_);
  } catch (...) {
    // The stream goes on unmeasured.
    probe_.reset();
  }
}

void MeasuredHEVCEncoder::submit(const webrtc::VideoFrame& frame) {
  inner_->submit(frame);
  if (probe_) probe_->offer(frame);
}

void MeasuredHEVCEncoder::reset(bool paused) {
  inner_->reset(paused);
  if (paused && probe_) probe_->abandonCollecting();
}

void MeasuredHEVCEncoder::stop() {
  probe_.reset();
  inner_->stop();
}

}  // namespace pelmar
