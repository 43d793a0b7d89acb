#pragma once

#include "base/clock.h"
#include "video/encode/stream_encoder.h"
#include "video/screen/capture_lifetime.h"
#include "video/screen/screen_output.h"

namespace pelmar {

// A screen that is being built in the background. Its slow steps run on threads of their own, one
// at a time; while one runs, the peer thread touches only `phase` and `cancelled`.
struct ScreenStart {
  enum class Phase {
    awaitingAttempt,
    openingDisplay,
    awaitingEncoder,
    probing,
    verified,
    // The viewer may take it over.
    published,
  };

  ScreenOutput output;
  std::shared_ptr<DisplayServices> displays;
  std::shared_ptr<CaptureLifetime> captureLifetime = std::make_shared<CaptureLifetime>();
  std::unique_ptr<PelmarStreamEncoder> encoder;
  // Destroying the device of a hung encoder can hang too, so that is left to the background.
  std::shared_ptr<GpuDevice> previousGpu;

  std::atomic<Phase> phase = Phase::awaitingAttempt;
  std::atomic<bool> cancelled = false;
  // The session began without a monitor.
  bool startup = false;
  // The viewer could control the PC at the beginning, and so may have had the display fitted.
  bool fitDisplay = false;
  bool encoderFailed = false;
  // There is nothing left to lower.
  bool degraded = false;
  int attempts = 0;
  TimePoint deadline;
  TimePoint nextAttempt;
  TimePoint holdUntil;
};

// Both return at once. They end in the next phase, or else in `awaitingAttempt`.
void run_display_recovery_task(std::shared_ptr<ScreenStart> start);
// Starts the encoder and waits for one frame of the display. With `adaptive` the encoder must also
// take a change of bitrate.
void probe_in_background(std::shared_ptr<ScreenStart> start, StreamParameters parameters,
                         bool adaptive);

void release_on_com_thread(std::shared_ptr<ScreenStart> start);

}  // namespace pelmar
