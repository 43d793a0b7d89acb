#include "host/rtc/display_fit_requests.h"

#include <format>

#include "base/error.h"
#include "base/process.h"
#include "base/trace.h"
#include "capture/capture_errors.h"
#include "display/fit_planning.h"
#include "display/virtual_display_names.h"
#include "host/system_displays.h"

namespace pelmar {
namespace {

std::string size_text(std::int32_t width, std::int32_t height) {
  return std::format("{}x{}", width, height);
}

void make_unavailable(DisplayFitPlan& plan) {
  plan.changeNeeded = false;
  plan.result = "unavailable";
}

}  // namespace

DisplayModeLease* DisplayFitRequests::lease() const {
  return mode_lease_of(screen_.stream().output().lease.get());
}

bool DisplayFitRequests::capturesHeadless() const {
  return screen_.stream().output().capturesHeadless();
}

const std::optional<DisplayFitState>& DisplayFitRequests::rememberedFit() const {
  return screen_.stream().output().rememberedFit;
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
  ScreenOutput& output = stream.output();
  if (!parsed->enabled) output.virtualFitSlot.reset();
  if (!fitted) return answerConfiguration(request, "rejected", "unavailable", parsed);

  DisplayFitPlan plan = plan_display_fit(*fitted, *parsed, /*mobileSlider=*/false);
  const VirtualStep step = planVirtualStep(*parsed, *fitted, plan);
  // The virtual display that stands in for a missing monitor keeps the size its driver gives it.
  if (capturesHeadless() && !step.switchDisplay) {
    return parsed->enabled ? answerConfiguration(request, "rejected", "unavailable", parsed)
                           : answerConfiguration(request, "unchanged", "restored", parsed);
  }
  const auto& slot = output.virtualFitSlot;
  if (parsed->enabled && plan.changeNeeded && slot && slot->device == fitted->device() &&
      std::cmp_equal(slot->width, plan.target.dmPelsWidth) &&
      std::cmp_equal(slot->height, plan.target.dmPelsHeight)) {
    make_unavailable(plan);
  }
  append_connection_trace_line(std::format(
      "displayFitPlan requested={} enabled={} scale={} tabletScale={} scalePercent={} "
      "mobileSlider=0 targetDpi={} result={} before={} virtualSource={} target={} change={}",
      size_text(parsed->width, parsed->height), parsed->enabled ? 1 : 0, parsed->uiScale,
      parsed->tabletScale ? 1 : 0, parsed->scalePercent, plan.dpiPlan.targetPercent, plan.result,
      size_text(plan.current.dmPelsWidth, plan.current.dmPelsHeight),
      fitted->topologyInEffect() && fitted->virtualAware() ? 1 : 0,
      size_text(plan.target.dmPelsWidth, plan.target.dmPelsHeight), plan.changeNeeded ? 1 : 0));

  if (version >= 2 && !plan.changeNeeded && !step.refit) {
    if (!output.movedToVirtualDisplay && (plan.result == "matched" || plan.result == "restored")) {
      output.fitWord = parsed->uiScale;
      rememberDisplayFit();
    }
    return answerConfiguration(request, "unchanged", plan.result, parsed);
  }
  if (screen_.deferred().deferDisplayRequest(host_, request, *this)) return;

  screen_.deferred().noteChange(host_.now());
  host_.suspendInput();
  stream.stopCapture();
  stream.stopEncoder();
  if (step.refit && !moveToVirtualDisplay(request, *parsed, step, plan)) return;
  // A refit or a switch leaves another lease.
  DisplayModeLease* const applied = lease();
  if (!applied) return answerConfiguration(request, "rejected", "unavailable", parsed);
  windowFollowUp_.record(stream.output().gpu->outputDesc().DeviceName);
  std::string result;
  try {
    result = applied->applyFit(plan);
    stream.resetVideoStream();
  } catch (const std::exception&) {
    result = "failed";
    try {
      applied->restore();
    } catch (const std::exception& error) {
      windowFollowUp_.disarm();
      host_.screenFailed(error.what());
    }
    // The viewer is still told that the fit failed, whatever the stream does now.
    try {
      stream.resetVideoStream();
    } catch (const std::exception& error) {
      host_.screenFailed(error.what());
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
    windowFollowUp_.arm(host_.now());
    if (!output.movedToVirtualDisplay) {
      output.fitWord = parsed->uiScale;
      rememberDisplayFit();
    }
  } else {
    windowFollowUp_.disarm();
  }
  DEVMODEW mode;
  const bool readable = applied->currentMode(mode);
  const RECT capture = stream.output().gpu->outputDesc().DesktopCoordinates;
  const auto status = applied->validStatus(stream.output().fitWord);
  std::string line = std::format("displayFitApplied requested={} result={} virtualSource={}",
                                 size_text(parsed->width, parsed->height), result,
                                 applied->topologyInEffect() && applied->virtualAware() ? 1 : 0);
  if (status) line += std::format(" dpiPercent={}", status->dpiPercent);
  if (readable) line += " desktop=" + size_text(mode.dmPelsWidth, mode.dmPelsHeight);
  line += " capture=" + size_text(capture.right - capture.left, capture.bottom - capture.top);
  append_connection_trace_line(line);
  try {
    host_.sendDisplayConfiguration(request, result,
                                   /*afterDisplayFit=*/plan.changeNeeded && result == "matched");
  } catch (const std::exception& error) {
    applied->restore();
    host_.screenFailed(error.what());
  }
}

DisplayFitRequests::VirtualStep DisplayFitRequests::planVirtualStep(
    const DisplayFitRequest& request, DisplayModeLease& fitted, const DisplayFitPlan& plan) const {
  VirtualStep step;
  const auto& gpu = screen_.stream().output().gpu;
  if (!request.enabled || !host_.controlAllowed() || gpu->identity().targets.size() != 1)
    return step;
  try {
    const std::wstring virtualDevice = virtual_display_device_name();
    const bool unavailable = plan.result == "unavailable";
    const ModeSize size = fit_display_scale(request.width, request.height);
    if (unavailable && !virtualDevice.empty() && virtualDevice == fitted.device()) {
      const DisplayFitRequest plain{
          .width = request.width, .height = request.height, .enabled = true};
      if (plan_display_fit(fitted, plain, /*mobileSlider=*/false).result == "unavailable" &&
          size.valid && !display_mode_available(fitted.device(), size.width, size.height)) {
        step = {.refit = true, .size = size};
      }
    }
    if ((capturesHeadless() || unavailable) && virtualDevice.empty() &&
        displays_.headlessPreferred() &&
        physical_display_state() != PhysicalDisplayState::attached && displays_.serviceRunning()) {
      const std::vector<DXGI_OUTPUT_DESC> outputs = enumerate_desktop_outputs();
      if (outputs.size() == 1 && outputs.front().DeviceName == fitted.device() && size.valid)
        step = {.refit = true, .switchDisplay = true, .size = size};
    }
  } catch (const std::runtime_error&) {
    // The displays could not be read: the request is planned on the display as it is.
  }
  return step;
}

bool DisplayFitRequests::moveToVirtualDisplay(const Json& request, const DisplayFitRequest& parsed,
                                              const VirtualStep& step, DisplayFitPlan& plan) {
  ScreenStream& stream = screen_.stream();
  ScreenOutput& output = stream.output();
  bool opened = false;
  try {
    ++displayChangeCount_;
    if (DisplayModeLease* const fitted = lease();
        !step.switchDisplay && fitted && fitted->restore() == "failed") {
      throw std::runtime_error("Cannot restore the virtual desktop");
    }
    if (!output.virtualDisplayConnection) output.virtualDisplayConnection = displays_.connect();
    opened = !output.virtualDisplayConnection->isOpen();
    output.virtualDisplayConnection->connectVirtualDisplay(step.switchDisplay);
    const auto width = static_cast<std::uint32_t>(step.size.width);
    const auto height = static_cast<std::uint32_t>(step.size.height);
    std::wstring device = output.virtualDisplayConnection->fit(width, height);
    const bool registered = !device.empty();
    if (step.switchDisplay &&
        (!registered || physical_display_state() == PhysicalDisplayState::attached)) {
      throw NoActiveMonitor();
    }
    if (!registered) {
      // The failed fit closed the pipe, and the service needs a moment to take the next client.
      opened = true;
      output.virtualDisplayConnection->connectVirtualDisplay(/*wait=*/true);
      device = output.virtualDisplayConnection->waitForOutput();
    }
    if (!is_expected_input_desktop() || device != displays_.virtualDeviceName())
      throw NoActiveMonitor();
    std::shared_ptr<GpuDevice> gpu = make_gpu_device(device);
    if (gpu->identity().targets.size() != 1 || displays_.virtualDeviceName() != device)
      throw NoActiveMonitor();
    // A switch leaves no monitor missing; a refit keeps the reason the capture had to be here.
    if (step.switchDisplay) {
      output.movedToVirtualDisplay = true;
      output.onVirtualDisplay = false;
    }
    stream.installDevice(std::move(gpu), /*preferGraphicsCapture=*/true);
    // The old lease puts its display back as it goes, before the remembered fit and the new plan
    // are applied to the display that the new one holds.
    std::exchange(output.lease, displays_.lease(device, /*isVirtual=*/true)).reset();
    output.leasedDisplay = {device, true};
    DisplayModeLease* const moved = lease();
    if (!moved) throw NoActiveMonitor();
    if (host_.controlAllowed() && output.rememberedFit) moved->reapplyFit(*output.rememberedFit);
    DisplayFitRequest again = parsed;
    again.enabled = true;
    again.scaleWithoutFit = false;
    plan = plan_display_fit(*moved, again, /*mobileSlider=*/false);
    if (registered) {
      output.virtualFitSlot = VirtualFitSlot{device, step.size.width, step.size.height};
    } else {
      make_unavailable(plan);
    }
    append_connection_trace_line(std::format("virtualFitSlot size={} registered={:d}",
                                             size_text(step.size.width, step.size.height),
                                             registered));
    return true;
  } catch (const std::exception&) {
    if (opened) output.closeVirtualDisplay();
    answerConfiguration(request, "rejected", "unavailable", parsed);
    host_.screenFailed(capture_text::kLostDisplay);
    return false;
  }
}

void DisplayFitRequests::rememberDisplayFit() {
  DisplayModeLease* const fitted = lease();
  ScreenOutput& output = screen_.stream().output();
  const auto& gpu = output.gpu;
  // Only the display that the viewer selected keeps a fit for later, not one standing in for it.
  if (!fitted || !gpu || output.movedToVirtualDisplay ||
      output.original.deviceName != fitted->device() ||
      gpu->outputDesc().DeviceName != fitted->device()) {
    return;
  }
  const std::wstring monitor = output.original.monitorPath;
  if (monitor.empty()) return;
  const auto status = fitted->validStatus(output.fitWord);
  if (!status) {
    output.rememberedFit.reset();
  } else if (monitor_device_path(display_source_targets(fitted->device())) == monitor) {
    output.rememberedFit = status;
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
  append_connection_trace_line(line);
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
      if (const auto state = fitted->validStatus(screen_.stream().output().fitWord))
        answer["appliedDpiPercent"] = state->dpiPercent;
    }
  }
  host_.sendControl("windowsConfigurationResult", std::move(answer));
}

}  // namespace pelmar
