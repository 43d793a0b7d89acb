#include "video/screen/display_observer.h"

#include <thread>

#include "base/error.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

std::atomic<bool> lookIsRunning = false;

DisplayObservation look_for(const DisplayIdentity& display, DisplayServices& displays,
                            bool following) {
  const std::wstring device = display.currentDevice();
  const bool attached = physical_display_state() == PhysicalDisplayState::attached;
  if (device.empty()) return {.monitorAttachedWithoutDisplay = attached};
  const bool virtualDisplayPresent = !displays.virtualDeviceName().empty();
  if (following && virtualDisplayPresent && attached) displays.removeVirtualDisplay();
  return {.found = DisplayIdentity::of(device, display_source_targets(device)),
          .virtualDisplayPresent = virtualDisplayPresent};
}

}  // namespace

std::optional<DisplayObservation> DisplayObserver::observeDisplay(const DisplayIdentity& display,
                                                                  std::uint64_t generation,
                                                                  bool following) {
  if (look_ && !look_->done) return std::nullopt;
  if (const auto look = std::exchange(look_, nullptr);
      look && look->result && look->generation == generation && look->following == following) {
    return look->result;
  }
  if (lookIsRunning.exchange(true)) return std::nullopt;

  ScopeExit notLaunched([] { lookIsRunning = false; });
  const auto look = std::make_shared<Look>(generation, following);
  std::thread([look, display, displays = displays_] {
    ignore_failure([&] { look->result = look_for(display, *displays, look->following); });
    lookIsRunning = false;
    look->done = true;
  }).detach();
  notLaunched.dismiss();
  look_ = look;
  return std::nullopt;
}

}  // namespace pelmar
