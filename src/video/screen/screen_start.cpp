#include "video/screen/screen_start.h"

#include <string>
#include <thread>

#include "base/error.h"
#include "base/trace.h"
#include "capture/desktop_source.h"

namespace pelmar {
namespace {

using Phase = ScreenStart::Phase;

constexpr int kTrialFps = 15;
constexpr Seconds kTrialLimit{6};
constexpr Milliseconds kTrialPollInterval{25};
constexpr Milliseconds kDriverCheckInterval{250};

template <typename Step>
void run_step(std::shared_ptr<ScreenStart> start, Phase during, Phase after, Step step) {
  ScreenStart& shared = *start;
  shared.phase = during;
  const bool launched = ignore_failure([&] {
    std::thread([start, after, step]() mutable {
      const ComApartment apartment;
      const bool done = !start->cancelled && ignore_failure([&] { step(*start); });
      start->phase = done ? after : Phase::awaitingAttempt;
      // This may be the last reference, which has to go inside the apartment.
      start.reset();
    }).detach();
  });
  if (!launched) shared.phase = Phase::awaitingAttempt;
}

void start_encoder(ScreenStart& start, const StreamParameters& parameters, bool adaptive) {
  try {
    start.encoder->start(parameters);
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
  source->Stop();
  return delivered && !failed;
}

void run_screen_probe(ScreenStart& start, const StreamParameters& parameters, bool adaptive) {
  if (start.output.virtualDisplayIsBroken()) throw NoDesktopFrame();
  start_encoder(start, parameters, adaptive);
  if (start.output.virtualDisplayIsBroken()) throw NoDesktopFrame();
  if (!captures_a_frame(start)) throw NoActiveMonitor();
}

}  // namespace

void open_display_in_background(std::shared_ptr<ScreenStart> start) {
  run_step(std::move(start), Phase::openingDisplay, Phase::awaitingEncoder, [](ScreenStart& start) {
    start.encoder.reset();
    if (start.output.virtualDisplayIsBroken()) {
      // Windows stopped the driver: whatever the lease changed goes back before it restarts.
      start.output.lease.reset();
      append_trace_line("virtualDisplayDriverRecovery problem=43 attempt=" +
                        std::to_string(start.attempts));
      start.displays->repairVirtualDisplay();
    }
    start.output.open(*start.displays, start.cancelled);
  });
}

void probe_in_background(std::shared_ptr<ScreenStart> start, StreamParameters parameters,
                         bool adaptive) {
  run_step(std::move(start), Phase::probing, Phase::verified,
           [=](ScreenStart& start) { run_screen_probe(start, parameters, adaptive); });
}

void release_on_com_thread(std::shared_ptr<ScreenStart> start) {
  std::thread([start = std::move(start)]() mutable {
    const ComApartment apartment;
    start.reset();
  }).detach();
}

}  // namespace pelmar
