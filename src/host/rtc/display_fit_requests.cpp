#include "host/rtc/display_fit_requests.h"

#include <format>

#include "base/error.h"
#include "base/process.h"
#include "base/trace.h"
#include "display/fit_planning.h"
#include "host/system_displays.h"

namespace pelmar {
namespace {

std::string size_text(std::int32_t width, std::int32_t height) {
  return std::format("{}x{}", width, height);
}

}  // namespace

DisplayModeLease* DisplayFitRequests::lease() const {
  return mode_lease_of(screen_.stream().output().lease.get());
}

bool DisplayFitRequests::capturesHeadless() const {
  const ScreenOutput& output = screen_.stream().output();
  return output.lease && output.leasedDisplay.second;
}

void DisplayFitRequests::changeDisplay(const Json& request) {
  const int version = terms_.configurationVersion;
  if (!terms_.streamVideo || !host_.announced() || !json_string(request, "epoch") ||
      (version >= 2 && !json_string(request, "requestID"))) {
    return;
  }
  const ScreenFlags flags = host_.flags();
  ScreenStream& stream = screen_.stream();
  if (!flags.screenEnabled || !flags.videoReady || !stream.output().gpu)
    return answerConfiguration(request, "rejected", "screenDisabled");
  if (json_string(request, "epoch") != host_.epoch())
    return answerConfiguration(request, "rejected", "stale");
  if (screen_.recovery().isPreparing() || !host_.isLive() || !is_expected_input_desktop())
    return answerConfiguration(request, "rejected", "busy");
  const auto parsed = parse_display_fit_request(request);
  if (!parsed) return answerConfiguration(request, "rejected", "invalid");
  DisplayModeLease* const fitted = lease();
  if (parsed->scalePercent != 0 &&
      (!host_.controlAllowed() || !fitted || !fitted->scaleAvailable())) {
    return answerConfiguration(request, "rejected", "unavailable", parsed);
  }
  dropDeferredRequest();
  screen_.configurator().dropDeferredRequest();
  if (!fitted) return answerConfiguration(request, "rejected", "unavailable", parsed);

  const DisplayFitPlan plan = plan_display_fit(*fitted, *parsed, /*mobileSlider=*/false);
  // The virtual display that stands in for a missing monitor keeps the size its driver gives it.
  if (capturesHeadless()) {
    return parsed->enabled ? answerConfiguration(request, "rejected", "unavailable", parsed)
                           : answerConfiguration(request, "unchanged", "restored", parsed);
  }
  append_trace_line(std::format(
      "displayFitPlan requested={} enabled={} scale={} tabletScale={} scalePercent={} "
      "mobileSlider=0 targetDpi={} result={} before={} virtualSource={} target={} change={}",
      size_text(parsed->width, parsed->height), parsed->enabled ? 1 : 0, parsed->uiScale,
      parsed->tabletScale ? 1 : 0, parsed->scalePercent, plan.dpiPlan.targetPercent, plan.result,
      size_text(plan.current.dmPelsWidth, plan.current.dmPelsHeight),
      fitted->topologyInEffect() && fitted->virtualAware() ? 1 : 0,
      size_text(plan.target.dmPelsWidth, plan.target.dmPelsHeight), plan.changeNeeded ? 1 : 0));

  if (version >= 2 && !plan.changeNeeded) {
    if (plan.result == "matched" || plan.result == "restored") {
      rememberedWord_ = parsed->uiScale;
      rememberDisplayFit();
    }
    return answerConfiguration(request, "unchanged", plan.result, parsed);
  }
  if (deferDisplayRequest(request)) return;

  deferred_.noteChange(host_.now());
  host_.suspendInput();
  stream.stopCapture();
  stream.stopEncoder();
  windowKeeper_.record(stream.output().gpu->outputDesc().DeviceName);
  std::string result;
  try {
    result = apply_fit(*fitted, plan);
    stream.resetVideoStream();
  } catch (const std::exception&) {
    result = "failed";
    try {
      fitted->restore();
      stream.resetVideoStream();
    } catch (const std::exception& error) {
      windowKeeper_.disarm();
      host_.screenFailed(error.what());
      return;
    }
  }
  // A screen that moves to the virtual display takes the fit along.
  std::optional<DisplayFitRequest>& inEffect = stream.output().fitRequest;
  if (!parsed->enabled) {
    inEffect.reset();
  } else if (result == "matched") {
    inEffect = parsed;
  }
  if (result == "matched" || result == "restored") {
    windowKeeper_.arm(host_.now());
    rememberedWord_ = parsed->uiScale;
    rememberDisplayFit();
  } else {
    windowKeeper_.disarm();
  }
  DEVMODEW mode;
  const bool readable = fitted->currentMode(mode);
  const RECT capture = stream.output().gpu->outputDesc().DesktopCoordinates;
  const auto status = fitted->validStatus(rememberedWord_);
  std::string line = std::format("displayFitApplied requested={} result={} virtualSource={}",
                                 size_text(parsed->width, parsed->height), result,
                                 fitted->topologyInEffect() && fitted->virtualAware() ? 1 : 0);
  if (status) line += std::format(" dpiPercent={}", status->dpiPercent);
  if (readable) line += " desktop=" + size_text(mode.dmPelsWidth, mode.dmPelsHeight);
  line += " capture=" + size_text(capture.right - capture.left, capture.bottom - capture.top);
  append_trace_line(line);
  try {
    host_.sendDisplayConfiguration(request, result);
  } catch (const std::exception& error) {
    fitted->restore();
    host_.screenFailed(error.what());
  }
}

bool DisplayFitRequests::deferDisplayRequest(const Json& request) {
  const auto delay = deferred_.delay(host_.now());
  if (!delay) return false;
  if (deferred_.hold(request)) {
    host_.post(
        [this] {
          const Json replay = deferred_.replay();
          if (!replay.is_null() && host_.isLive()) changeDisplay(replay);
        },
        *delay);
  }
  return true;
}

void DisplayFitRequests::dropDeferredRequest() {
  const Json request = deferred_.supersede();
  if (!request.is_null()) answerConfiguration(request, "cancelled", "superseded");
}

void DisplayFitRequests::rememberDisplayFit() {
  DisplayModeLease* const fitted = lease();
  const auto& gpu = screen_.stream().output().gpu;
  if (!fitted || !gpu || gpu->outputDesc().DeviceName != fitted->device()) return;
  const std::wstring monitor = screen_.stream().output().original.monitorPath;
  if (monitor.empty()) return;
  const auto status = fitted->validStatus(rememberedWord_);
  if (!status) {
    rememberedFit_.reset();
  } else if (monitor_device_path(display_source_targets(fitted->device())) == monitor) {
    rememberedFit_ = status;
  }
}

void DisplayFitRequests::answerConfiguration(const Json& request, std::string_view status,
                                             std::string_view result,
                                             const std::optional<DisplayFitRequest>& parsed) {
  std::string line = std::format("displayFitReply status={} result={}", status, result);
  if (parsed) {
    line += std::format(" requested={} enabled={}", size_text(parsed->width, parsed->height),
                        parsed->enabled ? 1 : 0);
  }
  append_trace_line(line);
  const auto epoch = json_string(request, "epoch");
  const auto requestID = json_string(request, "requestID");
  if (terms_.configurationVersion < 2 || !epoch || !requestID) return;
  Json answer = {{"sessionID", terms_.sessionID},
                 {"requestEpoch", *epoch},
                 {"requestID", *requestID},
                 {"epoch", host_.epoch()},
                 {"kind", "displayFit"},
                 {"status", status},
                 {"result", result}};
  if (status == "unchanged" && (result == "matched" || result == "restored")) {
    if (DisplayModeLease* const fitted = lease()) {
      if (const auto state = fitted->validStatus(rememberedWord_))
        answer["appliedDpiPercent"] = state->dpiPercent;
    }
  }
  host_.sendControl("windowsConfigurationResult", std::move(answer));
}

}  // namespace pelmar
