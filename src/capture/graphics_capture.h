#pragma once

#include <functional>
#include <stop_token>

#include "capture/capture_errors.h"
#include "capture/gpu_device.h"

namespace pelmar {

// Only `onFrame` has to be set among the functions.
struct MonitorCaptureRequest {
  HMONITOR monitor = nullptr;
  // Any other size ends the capture.
  PixelSize size;
  // Asks for linear 16-bit float frames, in units of 80 nits.
  bool hdr = false;
  std::stop_token stop;
  // Called after every poll, with null before the first frame. It sets the pace, and may exchange
  // the texture for another of the same kind.
  std::function<void(ComPtr<ID3D11Texture2D>& texture, bool isNew)> onFrame;
  std::function<void(const CaptureFault&)> onFault;
  std::function<bool(bool isNew)> stalled;
  // Told once whether the pointer is drawn into the frames.
  std::function<void(bool)> onCursor;
  // Whether the enrollment prompt has taken the desktop's place.
  std::function<bool()> promptVisible;
};

// Captures a monitor with Windows Graphics Capture on the calling thread. Returns when asked to
// stop, and otherwise throws.
void capture_monitor_frames(const GpuDevice& gpu, const MonitorCaptureRequest& request);

}  // namespace pelmar
