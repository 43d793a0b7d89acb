#pragma once

#include <windows.h>

#include <d3d11.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/com.h"
#include "video/encode/stream_encoder.h"
#include "video/quality/quality_window.h"

namespace pelmar {

class GpuDevice;

// Measures, in the background, how the picture would look at other sizes: it copies windows of
// four captured frames and hands them to its own thread, which encodes, decodes and compares them
// on a second device. The live stream never waits for it.
class HEVCVisualProbe {
 public:
  // The request changed while a window was measured.
  struct Obsolete {};

  HEVCVisualProbe(std::shared_ptr<GpuDevice> device, VisualQualityCallbacks callbacks, int fps,
                  QualityWindowSchedule& schedule);
  ~HEVCVisualProbe();

  // On the thread that submits frames. Never waits for the measuring thread, and never throws.
  void offer(const webrtc::VideoFrame& frame) noexcept;
  // Ends the window being collected.
  void abandonCollecting() noexcept;

 private:
  using Window = QualityWindow<ComPtr<ID3D11Texture2D>>;

  ComPtr<ID3D11Texture2D> copyFrame(const VisualQualityRequest& request,
                                    const webrtc::VideoFrame& frame);
  void run(std::stop_token stop);
  // Whether a report was delivered.
  bool measureWindow(Window& window, std::stop_token stop);

  std::shared_ptr<GpuDevice> device_;
  VisualQualityCallbacks callbacks_;
  int fps_;
  std::mutex state_;
  std::condition_variable_any wake_;
  QualityWindowCollector<ComPtr<ID3D11Texture2D>> collector_;
  // The measuring thread's own.
  std::shared_ptr<GpuDevice> probeDevice_;
  std::unique_ptr<class ReconstructionMetric> metric_;
  std::jthread thread_;
};

// A stream encoder that also lets its probe see every frame.
class MeasuredHEVCEncoder final : public PelmarStreamEncoder {
 public:
  MeasuredHEVCEncoder(std::unique_ptr<PelmarStreamEncoder> inner, std::shared_ptr<GpuDevice> gpu,
                      VisualQualityCallbacks callbacks);
  ~MeasuredHEVCEncoder() override;

  void start(const StreamParameters& parameters) override;
  void submit(const webrtc::VideoFrame& frame) override;
  bool stalled() const override { return inner_->stalled(); }
  bool requestKeyFrame() override { return inner_->requestKeyFrame(); }
  bool setBitrate(std::uint32_t bitrate) override { return inner_->setBitrate(bitrate); }
  Json applyBitrate(std::uint32_t bitrate) override { return inner_->applyBitrate(bitrate); }
  Json applyKeyInterval(std::uint32_t frames) override { return inner_->applyKeyInterval(frames); }
  std::optional<std::uint32_t> bPictureCount() override { return inner_->bPictureCount(); }
  Json rateReadback() override { return inner_->rateReadback(); }
  Json describeSettings() override { return inner_->describeSettings(); }
  Json applySettings(const std::string& field, std::uint32_t value) override {
    return inner_->applySettings(field, value);
  }
  void setSuspended(bool suspended) override { inner_->setSuspended(suspended); }
  void setInputGate(InputGate gate) override { inner_->setInputGate(std::move(gate)); }
  void reset(bool paused) override;
  void stop() override;

 private:
  std::unique_ptr<PelmarStreamEncoder> inner_;
  std::shared_ptr<GpuDevice> gpu_;
  VisualQualityCallbacks callbacks_;
  QualityWindowSchedule schedule_;
  std::unique_ptr<HEVCVisualProbe> probe_;
};

}  // namespace pelmar
