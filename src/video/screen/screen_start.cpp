/*
 * Carries out the slow steps of building a screen on detached threads: first opening a display,
 * then starting an encoder on it and proving that a frame arrives. One wrapper sets the phase
 * before the thread begins and writes the outcome when the step is over, and that phase tells the
 * peer thread whether the rest of the shared state is in use. A step fails by throwing, which
 * leads back to `awaitingAttempt`, while flags in the start and its output carry what was learned
 * to the next attempt. The probe needs the device that the display step put into `output.gpu`.
 */
#include "video/screen/screen_start.h"

#include <string>
#include <thread>

#include "base/error.h"
#include "base/rect.h"
#include "base/trace.h"
#include "capture/desktop_source.h"

namespace pelmar {
namespace {

using Phase = ScreenStart::Phase;

// The numbers go into logs.
enum class RecoveryDecision { reused = 2, reopened = 3, noPhysicalDisplay = 4 };

constexpr int kTrialFps = 15;
constexpr Seconds kTrialLimit{6};
constexpr Milliseconds kTrialPollInterval{25};
constexpr Milliseconds kDriverCheckInterval{250};

template <typename Step>
void run_step(std::shared_ptr<ScreenStart> start, Phase during, Phase after, Step step) {
  ScreenStart& shared = *start;
  // Set before the launch, because a quick step could otherwise have its result overwritten by
  // `during`.
  shared.phase = during;
  const bool launched = ignore_failure([&] {
    std::thread([start, after, step]() mutable {
      const ComApartment apartment;
      // A cancelled start skips the step and ends in `awaitingAttempt`, just as a step that throws
      // does.
      const bool done = !start->cancelled && ignore_failure([&] { step(*start); });
      start->phase = done ? after : Phase::awaitingAttempt;
      // This may be the last reference, which has to go inside the apartment.
      start.reset();
    }).detach();
  });
  // Without a thread nothing else would end the `during` phase.
  if (!launched) shared.phase = Phase::awaitingAttempt;
}

// The device of the last capture still drives the same output, in the same place.
bool still_usable(const GpuDevice& device) {
  // Stays false when a call below throws, so an error counts as a device that cannot be used
  // again.
  bool usable = false;
  ignore_failure([&] {
    const ComPtr<IDXGIOutput1> output = device.lost() ? nullptr : device.findOutput();
    DXGI_OUTPUT_DESC found{};
    const DXGI_OUTPUT_DESC before = device.outputDesc();
    usable = output && SUCCEEDED(output->GetDesc(&found)) && found.Monitor == before.Monitor &&
             found.Rotation == before.Rotation &&
             same_rect(found.DesktopCoordinates, before.DesktopCoordinates);
  });
  return usable;
}

// Notes the cause of a failure before passing the exception on. With a lost device
// `probeVirtualOutput` is set; otherwise the encoder is blamed only if the virtual display is not
// broken.
void start_encoder(ScreenStart& start, const StreamParameters& parameters, bool adaptive) {
  try {
    start.encoder->start(parameters);
    // Applies the rate that the encoder was just started with, so this tests the ability without
    // changing the stream.
    if (adaptive && !start.encoder->setBitrate(parameters.bitrate)) {
      throw VideoEncoderStartError("Adaptive rate unavailable");
    }
  } catch (const std::exception&) {
    if (start.output.gpu->lost()) {
      start.output.probeVirtualOutput = true;
    } else {
      start.encoderFailed = !start.output.virtualDisplayIsBroken();
    }
    throw;
  }
}

// Drops the frames themselves and only polls for delivery. The wait ends at the first frame, a
// fault, a cancellation, a broken virtual display or after six seconds. With a poll every 25 ms
// and a driver check every 250 ms, about one pass in ten looks at the driver.
bool captures_a_frame(const ScreenStart& start) {
  const ScreenOutput& output = start.output;
  std::atomic<bool> failed = false;
  const auto source = make_desktop_source(
      output.gpu,
      {.preferGraphicsCapture = output.preferGraphicsCapture, .virtualDisplayFallback = true});
  source->Start({.onFault = [&](const std::string&) { failed = true; },
                 .fps = kTrialFps,
                 .onFrame = [](const webrtc::VideoFrame&) {},
                 .raster = output.raster()});
  const TimePoint begun = monotonic_now();
  TimePoint nextDriverCheck = begun + kDriverCheckInterval;
  while (!source->frameDelivered() && !failed && !start.cancelled &&
         monotonic_now() - begun < kTrialLimit) {
    if (monotonic_now() >= nextDriverCheck) {
      nextDriverCheck += kDriverCheckInterval;
      if (output.virtualDisplayIsBroken()) failed = true;
    }
    std::this_thread::sleep_for(kTrialPollInterval);
  }
  const bool delivered = source->frameDelivered();
  // The fault callback refers to the local `failed`, so the capture is stopped before that
  // variable goes.
  source->Stop();
  return delivered && !failed;
}

// The virtual display is checked on both sides of the encoder's start, since it can break in
// between.
void run_screen_probe(ScreenStart& start, const StreamParameters& parameters, bool adaptive) {
  if (start.output.virtualDisplayIsBroken()) throw NoDesktopFrame();
  start_encoder(start, parameters, adaptive);
  if (start.output.virtualDisplayIsBroken()) throw NoDesktopFrame();
  if (!captures_a_frame(start)) throw NoActiveMonitor();
}

}  // namespace

void run_display_recovery_task(std::shared_ptr<ScreenStart> start) {
  run_step(std::move(start), Phase::openingDisplay, Phase::awaitingEncoder, [](ScreenStart& start) {
    start.encoder.reset();
    ScreenOutput& output = start.output;
    // Asked once, so that the lease, the trace and the choice of device below all go by the same
    // answer.
    const bool driverStopped = start.displays->virtualDisplayStopped();
    if (driverStopped) {
      // Windows stopped the driver: what the lease changed on the display that this start holds
      // goes back before it restarts.
      if (output.virtualDisplayConnection && output.virtualDisplayConnection->isOpen())
        output.lease.reset();
      append_connection_trace_line("virtualDisplayDriverRecovery problem=43 attempt=" +
                                   std::to_string(start.attempts));
    }
    // A display that has not come back after the first attempt is not waited for any longer.
    if (start.attempts >= 2 && output.selectedDisplay &&
        physical_display_state() == PhysicalDisplayState::none) {
      output.selectedDisplay.reset();
    }
    const std::shared_ptr<GpuDevice> retained = start.previousGpu;
    if (retained && output.selectedDisplay && !driverStopped && still_usable(*retained)) {
      output.gpu = retained;
      output.adoptedOutput = output.acceptSoleOutput;
    } else if (output.physicalDisplayRequired &&
               physical_display_state() != PhysicalDisplayState::attached) {
      // The monitor that came back has gone again; later attempts take what there is.
      trace_event(ConnectionEvent::displayRecoveryDecision,
                  static_cast<int>(RecoveryDecision::noPhysicalDisplay));
      output.physicalDisplayRequired = false;
      throw NoActiveMonitor();
    } else {
      output.open(*start.displays, start.cancelled);
    }
    // Only a start that had a device before reports this: 2 when the same object is in use again,
    // 3 when a display was opened anew.
    if (retained) {
      trace_event(ConnectionEvent::displayRecoveryDecision,
                  static_cast<int>(output.gpu == retained ? RecoveryDecision::reused
                                                          : RecoveryDecision::reopened));
    }
  });
}

void probe_in_background(std::shared_ptr<ScreenStart> start, StreamParameters parameters,
                         bool adaptive) {
  run_step(std::move(start), Phase::probing, Phase::verified,
           [=](ScreenStart& start) { run_screen_probe(start, parameters, adaptive); });
}

// Gives up this one reference away from the caller's thread. The start is destroyed here only if
// no other thread still holds it.
void release_on_com_thread(std::shared_ptr<ScreenStart> start) {
  std::thread([start = std::move(start)]() mutable {
    const ComApartment apartment;
    start.reset();
  }).detach();
}

}  // namespace pelmar
