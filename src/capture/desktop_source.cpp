#include "capture/desktop_source.h"

#include <algorithm>

#include "api/make_ref_counted.h"
#include "capture/desktop_capture.h"

namespace pelmar {
namespace {

constexpr int kLowestFps = 15;
constexpr int kHighestFps = 120;
constexpr int kLargestAdjustMicros = 1000;

}  // namespace

DesktopSource::DesktopSource(std::shared_ptr<GpuDevice> device, DesktopSourceOptions options)
    : webrtc::VideoTrackSource(/*remote=*/false),
      device_(std::move(device)),
      options_(std::move(options)) {}

void DesktopSource::Start(CaptureSettings settings) {
  Stop();
  signals_.frameDelivered = false;
  signals_.pointerState = PointerState::unknown;
  signals_.fpsOverride = 0;
  signals_.frameAdjustMicros = 0;
  settings.fps = std::clamp(settings.fps, kLowestFps, kHighestFps);
  if (!settings.onFrame) {
    settings.onFrame = [this](const webrtc::VideoFrame& frame) { broadcaster_.OnFrame(frame); };
  }
  CaptureJob job{device_, device_->outputDesc().DesktopCoordinates, options_, std::move(settings)};
  captureThread_ = std::jthread([this, job = std::move(job)](const std::stop_token& stop) {
    run_desktop_capture(stop, job, signals_);
  });
}

void DesktopSource::Stop() {
  if (!captureThread_.joinable()) return;
  captureThread_.request_stop();
  captureThread_.join();
}

void DesktopSource::setFrameRate(int fps, int frameAdjustMicros) {
  signals_.fpsOverride = std::clamp(fps, kLowestFps, kHighestFps);
  signals_.frameAdjustMicros =
      std::clamp(frameAdjustMicros, -kLargestAdjustMicros, kLargestAdjustMicros);
}

webrtc::scoped_refptr<DesktopSource> make_desktop_source(std::shared_ptr<GpuDevice> device,
                                                         DesktopSourceOptions options) {
  return webrtc::make_ref_counted<DesktopSource>(std::move(device), std::move(options));
}

}  // namespace pelmar
