#include "video/screen/display_observer.h"

#include <thread>

#include "base/error.h"
#include "base/scope_exit.h"
#include "display/display_topology.h"
#include "display/dpi_query.h"

namespace pelmar {
namespace {

std::atomic<bool> lookIsRunning = false;

DisplayObservation run_display_observation(const DisplayIdentity& display,
                                           DisplayServices& displays, LookKind kind,
                                           const std::optional<DisplayFitState>& remembered) {
  DisplayObservation observation{.fitWord = remembered ? remembered->uiScale : std::string()};
  const std::wstring device = display.currentDevice();
  if (!device.empty()) {
    bool denied = false;
    const DisplaySourceTargets paths = display_source_targets(device, &denied);
    // Hidden by a lock or a secure desktop: the display is the one that was known, not one
    // without paths, which could not be found again afterwards.
    observation.found = denied ? display : DisplayIdentity::of(device, paths);
  }
  if (kind.withMode) {
    DEVMODEW mode;
    if (!display.deviceName.empty() && device == display.deviceName) {
      const auto state = query_display_dpi_state(device);
      if (state && current_display_mode(device, mode))
        observation.fit = observed_fit(*state, mode, remembered);
    }
    return observation;
  }
  const bool attached = physical_display_state() == PhysicalDisplayState::attached;
  if (device.empty()) {
    observation.monitorAttachedWithoutDisplay = attached;
    return observation;
  }
  observation.virtualDisplayPresent = !displays.virtualDeviceName().empty();
  if (kind.following && observation.virtualDisplayPresent && attached)
    displays.removeVirtualDisplay();
  return observation;
}

}  // namespace

std::optional<DisplayFitState> observed_fit(const DisplayDpiState& state, const DEVMODEW& mode,
                                            const std::optional<DisplayFitState>& remembered) {
  if (!valid_dpi_range(state)) return std::nullopt;
  const std::int32_t percent = dpi_percent(state);
  const bool sameScale = remembered && remembered->dpiPercent == percent;
  return DisplayFitState{.dpiPercent = percent,
                         .basePercent = sameScale ? remembered->basePercent : percent,
                         .uiScale = remembered ? remembered->uiScale : std::string(),
                         .width = static_cast<std::int32_t>(mode.dmPelsWidth),
                         .height = static_cast<std::int32_t>(mode.dmPelsHeight)};
}

std::optional<DisplayObservation> DisplayObserver::observeDisplay(
    const DisplayIdentity& display, std::uint64_t generation, LookKind kind,
    const std::optional<DisplayFitState>& remembered) {
  if (look_ && !look_->done) return std::nullopt;
  if (const auto look = std::exchange(look_, nullptr);
      look && look->result && look->generation == generation && look->kind == kind) {
    return look->result;
  }
  if (lookIsRunning.exchange(true)) return std::nullopt;

  ScopeExit notLaunched([] { lookIsRunning = false; });
  const auto look = std::make_shared<Look>(generation, kind);
  std::thread([look, display, remembered, displays = displays_] {
    ignore_failure([&] {
      look->result = run_display_observation(display, *displays, look->kind, remembered);
    });
    lookIsRunning = false;
    look->done = true;
  }).detach();
  notLaunched.dismiss();
  look_ = look;
  return std::nullopt;
}

}  // namespace pelmar
