#pragma once

#include <memory>
#include <stop_token>

#include "capture/capture_errors.h"
#include "capture/capture_settings.h"
#include "capture/gpu_device.h"
#include "display/monitors.h"

namespace pelmar {

// What one capture thread was started with. It never changes.
struct CaptureJob {
  PixelSize size() const { return {width_of(rect), height_of(rect)}; }
  bool promptVisible() const {
    return options.secureDesktop && options.secureDesktop->promptVisible();
  }

  std::shared_ptr<GpuDevice> device;
  RECT rect{};
  DesktopSourceOptions options;
  CaptureSettings settings;
};

// The body of the capture thread.
void run_desktop_capture(const std::stop_token& stop, const CaptureJob& job,
                         CaptureSignals& signals) noexcept;

// Adds the fault to the connection history and the log.
void record_capture_fault(const CaptureJob& job, const CaptureFault& fault) noexcept;

}  // namespace pelmar
