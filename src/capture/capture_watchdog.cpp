#include "capture/capture_watchdog.h"

#include <winsvc.h>

#include "base/error.h"
#include "base/handles.h"

namespace pelmar {
namespace {

HWND full_screen_window(const RECT& display) {
  const HWND window = GetForegroundWindow();
  RECT rect{};
  const bool covers = window && window != GetShellWindow() && window != GetDesktopWindow() &&
                      GetWindowRect(window, &rect) && EqualRect(&rect, &display);
  return covers ? window : nullptr;
}

// Empty unless the display is one monitor on a cable.
std::optional<bool> is_monitor_plugged_in(const DisplaySourceTargets& display) {
  if (display.targets.size() != 1) return std::nullopt;
  const auto target = display_target_name(display.targets.front());
  if (!target) return std::nullopt;
  switch (target->outputTechnology) {
    case DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15:
    case DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DVI:
    case DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI:
    case DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL:
      return target->monitorDevicePath[0] != 0;
    default:
      return std::nullopt;
  }
}

bool is_virtual_display_service_running() {
  using ServiceHandle = Owned<SC_HANDLE, CloseServiceHandle>;
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const ServiceHandle service(
      OpenServiceW(manager.get(), L"PelmarVirtualDisplay", SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  return service && QueryServiceStatus(service.get(), &status) &&
         status.dwCurrentState == SERVICE_RUNNING;
}

bool can_virtual_display_take_over() {
  bool can = false;
  ignore_failure([&] {
    can = physical_display_state() != PhysicalDisplayState::attached &&
          is_virtual_display_service_running();
  });
  return can;
}

}  // namespace

void CaptureWatchdog::checkDuplicationStall(bool newFrame) {
  const bool armed = stallFallback_ == StallFallback::armed;
  const bool fullScreen = fullScreenStalled(newFrame);
  if (!fullScreen && !(armed && inputStalled(newFrame))) return;
  record_capture_fault(job_, {fullScreen ? CaptureStep::fullScreenStall : CaptureStep::inputStall});
  if (!armed) throw DuplicationChanged(capture_text::kNoFrames);
  stallFallback_ = StallFallback::used;
  throw NoDesktopFrame();
}

bool CaptureWatchdog::displayDetached() {
  if (!monitorChecks_.pass(monotonic_now()) ||
      !detach_.fires(is_monitor_plugged_in(job_.device->identity()))) {
    return false;
  }
  record_capture_fault(job_, {CaptureStep::displayUnplugged});
  if (job_.options.virtualDisplayFallback && can_virtual_display_take_over()) {
    throw std::runtime_error(capture_text::kLostDisplay);
  }
  return true;
}

bool CaptureWatchdog::fullScreenStalled(bool newFrame) {
  const TimePoint now = monotonic_now();
  if (foregroundChecks_.pass(now)) fullScreen_.observe(full_screen_window(job_.rect), now);
  return fullScreen_.fires(newFrame, now);
}

bool CaptureWatchdog::inputStalled(bool newFrame) {
  return inputStall_.fires(newFrame, signals_.inputCounter, monotonic_now());
}

}  // namespace pelmar
