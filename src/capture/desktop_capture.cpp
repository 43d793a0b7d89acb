#include "capture/desktop_capture.h"

#include <format>
#include <utility>

#include "base/error.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/trace.h"
#include "capture/capture_watchdog.h"
#include "capture/duplication_capture.h"
#include "capture/frame_output.h"
#include "capture/graphics_capture.h"
#include "capture/secure_desktop_frames.h"

namespace pelmar {
namespace {

// Values of the screenStartupStage event.
constexpr int kStageGraphicsCaptureStarted = 6;
constexpr int kStageGraphicsCaptureFrame = 7;

struct MonitorDetached : DuplicationChanged {
  MonitorDetached() : DuplicationChanged(capture_text::kLostDisplay) {}
};

std::optional<DesktopRotation> conversion_pass(const CaptureJob& job, bool wanted,
                                               const std::string& shader) {
  if (!wanted) return std::nullopt;
  return DesktopRotation(job.device, DXGI_MODE_ROTATION_IDENTITY, shader);
}

const DesktopRotation* pointer_to(const std::optional<DesktopRotation>& pass) {
  return pass ? &*pass : nullptr;
}

// Chooses between the two capture methods and hands over from one to the other. Capture thread.
class DesktopCapture {
 public:
  DesktopCapture(const std::stop_token& stop, const CaptureJob& job, CaptureSignals& signals)
      : stop_(stop),
        job_(job),
        signals_(signals),
        hdr_(job.device->hdrStatus()),
        hdrPass_(conversion_pass(
            job, hdr_.hdr, pq_conversion_shader(job.settings.outputPQ, hdr_.whiteMilli, false))),
        pqPass_(conversion_pass(job, job.settings.outputPQ,
                                pq_conversion_shader(true, hdr_.whiteMilli, true))),
        output_(stop, job, signals),
        watchdog_(job, signals),
        secureDesktop_(stop, job, signals, output_, pointer_to(pqPass_)) {}

  void run() {
    if (needsGraphicsCapture()) {
      if (!mayUseGraphicsCapture()) throw NoDesktopFrame();
      runGraphicsCapture();
      return;
    }
    if (job_.options.preferGraphicsCapture && tryGraphicsCaptureFirst()) return;
    try {
      runDuplicationThenGraphicsCapture();
    } catch (const NoDesktopFrame&) {
      // A stall is only a suspicion. With no other method, a still picture is better than none.
      if (!watchdog_.stallFallbackUsed() || !mayUseGraphicsCapture()) throw;
      runDuplication();
    }
  }

 private:
  bool needsGraphicsCapture() const {
    const CapturePolicyReason reason = capture_policy_reason(job_.settings.raster);
    if (reason == CapturePolicyReason::none && !hdr_.hdr && !job_.settings.outputPQ) return false;
    append_connection_trace_line(std::format(
        "capturePolicy reason={} method=wgcOnly hdr={:d} whiteMilli={} pq={:d}",
        capture_policy_word(reason), hdr_.hdr, hdr_.whiteMilli, job_.settings.outputPQ));
    return true;
  }

  // False when duplication is to take over.
  bool tryGraphicsCaptureFirst() {
    if (!mayUseGraphicsCapture()) return false;
    try {
      runGraphicsCapture(HandBack::toDuplication);
    } catch (const MonitorCaptureStalled&) {
      watchdog_.rearmFullScreenWatch();
    } catch (const MonitorCaptureUnavailable&) {
      watchdog_.disarmStallFallback();
    }
    return stop_.stop_requested();
  }

  void runDuplicationThenGraphicsCapture() {
    try {
      runDuplication();
    } catch (const NoDesktopFrame&) {
      if (!mayUseGraphicsCapture()) throw;
      try {
        runGraphicsCapture();
      } catch (const MonitorCaptureUnavailable&) {
        throw NoDesktopFrame();
      }
    } catch (const DuplicationChanged&) {
      if (!mayUseGraphicsCapture()) throw;
      runGraphicsCapture();
    }
  }

  void runDuplication() {
    DuplicationCapture(stop_, job_, signals_, output_, watchdog_, secureDesktop_).run();
  }

  // Also finds the monitor. Throws when the display has another size by now.
  bool mayUseGraphicsCapture() {
    if (stop_.stop_requested() || !is_expected_input_desktop()) return false;
    const ComPtr<IDXGIOutput1> output = job_.device->findOutput();
    DXGI_OUTPUT_DESC description{};
    if (!output || FAILED(output->GetDesc(&description)) || !description.Monitor) return false;
    const auto rect = current_display_rect(description.DeviceName);
    if (!rect) return false;
    if (PixelSize{width_of(*rect), height_of(*rect)} != job_.size()) {
      throw DuplicationChanged(capture_text::kNewGeometry);
    }
    monitor_ = description.Monitor;
    return true;
  }

  // Whether a stall may give the picture back to duplication, or would end the capture.
  enum class HandBack { none, toDuplication };

  void runGraphicsCapture(HandBack handBack = HandBack::none) {
    bool detachedBefore = false;
    while (!stop_.stop_requested()) {
      try {
        attemptGraphicsCapture(handBack);
      } catch (const SecureDesktopActive&) {
        secureDesktop_.render_secure_desktop_frame();
      } catch (const MonitorDetached&) {
        if (std::exchange(detachedBefore, true) || !mayUseGraphicsCapture()) throw;
      }
    }
  }

  void attemptGraphicsCapture(HandBack handBack) {
    trace_event(ConnectionEvent::screenStartupStage, kStageGraphicsCaptureStarted);
    signals_.pointerState = PointerState::unknown;
    output_.restartPacing();
    watchdog_.resetInputStallWatch();
    watchdog_.rearmFullScreenWatch();
    const ScopeExit forgetFrame([&] { output_.dropCachedFrame(); });

    bool sawFrame = false;
    const auto onFrame = [&](ComPtr<ID3D11Texture2D>& texture, bool isNew) {
      if (watchdog_.displayDetached()) throw MonitorDetached();
      if (isNew && !std::exchange(sawFrame, true)) {
        trace_event(ConnectionEvent::screenStartupStage, kStageGraphicsCaptureFrame);
      }
      output_.deliver(texture, isNew, pointer_to(hdr_.hdr ? hdrPass_ : pqPass_));
      output_.pace();
    };
    const auto onCursor = [&](bool drawn) {
      signals_.pointerState = drawn ? PointerState::hiddenOrInPicture : PointerState::separate;
    };
    capture_monitor_frames(
        *job_.device,
        {.monitor = monitor_,
         .size = job_.size(),
         .hdr = hdr_.hdr,
         .stop = stop_,
         .onFrame = onFrame,
         .onFault = [&](const CaptureFault& fault) { record_capture_fault(job_, fault); },
         .stalled =
             [&](bool isNew) {
               // A still full-screen window is no reason to end the capture.
               return watchdog_.stalled(isNew, handBack == HandBack::toDuplication);
             },
         .onCursor = onCursor,
         .promptVisible = [&] { return job_.promptVisible(); }});
  }

  const std::stop_token stop_;
  const CaptureJob& job_;
  CaptureSignals& signals_;
  const HdrStatus hdr_;
  const std::optional<DesktopRotation> hdrPass_;
  const std::optional<DesktopRotation> pqPass_;
  FrameOutput output_;
  CaptureWatchdog watchdog_;
  SecureDesktopFrames secureDesktop_;
  HMONITOR monitor_ = nullptr;
};

}  // namespace

void run_desktop_capture(const std::stop_token& stop, const CaptureJob& job,
                         CaptureSignals& signals) noexcept {
  const ComApartment apartment;
  try {
    if (IsRectEmpty(&job.rect)) throw DuplicationChanged(capture_text::kLostDisplay);
    DesktopCapture(stop, job, signals).run();
  } catch (const std::exception& error) {
    if (stop.stop_requested() || !job.settings.onFault) return;
    ignore_failure([&] {
      const char* const text = job.device->lost() ? capture_text::kDeviceReset : error.what();
      job.settings.onFault(
          display_fit_failure_text(job.settings.afterDisplayFit, signals.frameDelivered, text));
    });
  }
}

void record_capture_fault(const CaptureJob& job, const CaptureFault& fault) noexcept {
  const auto step = static_cast<std::uint32_t>(fault.step);
  const auto [width, height] = job.size();
  record_connection_event(HistoryKind::captureFault,
                          {step, fault.hr, width, height, fault.width, fault.height},
                          /*persist=*/true);
  ignore_failure([&] {
    append_connection_trace_line(
        std::format("screenCaptureFault step={} hr=0x{:x} expected={}x{} actual={}x{} format={}",
                    step, fault.hr, width, height, fault.width, fault.height, fault.format));
  });
}

}  // namespace pelmar
