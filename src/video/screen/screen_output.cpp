/*
 * Chooses the display that the screen captures, opens a GPU device on it and brings the lease, the
 * fit and the remembered identity in line with the choice. A choice runs in steps: pick a target,
 * open it, check that the name still means the same display, and turn to the virtual display if
 * that fails and is allowed. Displays can change between any two steps, so state is read again
 * after slow calls. The results stay in the `ScreenOutput`, which can hand its connection and
 * lease to a successor. Most ways of losing the display or the desktop end in `NoActiveMonitor`.
 */
#include "video/screen/screen_output.h"

#include <format>

#include "base/error.h"
#include "base/process.h"
#include "base/trace.h"
#include "video/screen/capture_lifetime.h"

namespace pelmar {
namespace {

// The numbers go into logs.
enum class TargetDecision { none = 0, physical = 1, virtualDisplay = 2, returned = 3 };

void trace_target(TargetDecision decision) {
  trace_event(ConnectionEvent::displayRecoveryTarget, static_cast<int>(decision));
}

// While the configuration is hidden (a lock, a secure desktop) the monitor is taken to be there
// still: the capture goes on through the agent meanwhile.
PhysicalDisplayState physical_state(std::wstring* unconfirmed = nullptr) {
  try {
    return physical_display_state(unconfirmed);
  } catch (const DisplayConfigDenied&) {
    // A name left from an earlier call must not pass for an unconfirmed display.
    if (unconfirmed) unconfirmed->clear();
    return PhysicalDisplayState::attached;
  }
}

bool monitor_attached() { return physical_state() == PhysicalDisplayState::attached; }

// One choice of a display to capture.
class TargetOpener {
 public:
  // Permission for the virtual display and the sole output are read once, here. Later steps
  // compare the sole output with this first reading to notice a change.
  TargetOpener(ScreenOutput& output, DisplayServices& displays, const std::atomic<bool>& cancelled)
      : output_(output),
        displays_(displays),
        cancelled_(cancelled),
        virtualAllowed_(output.virtualDisplayConnection || displays.headlessPreferred()),
        soleOutput_(output.acceptSoleOutput ? displays.soleNonPhysicalOutput() : std::nullopt) {}

  // Nothing but `gpu` and the connection is settled until a target has been opened. The lease is
  // renewed before any fitting, because both fits work through it.
  void open() {
    const Target target = openOrFallBack(choose());
    const bool isSubstitute = target.kind == Kind::virtualDisplay || target.kind == Kind::adopted;
    if (target.kind == Kind::named) {
      // The virtual display goes only after the named one has opened, so a failed return does not
      // take it away.
      output_.closeVirtualDisplay();
      trace_target(TargetDecision::returned);
    }
    output_.adoptedOutput = target.kind == Kind::adopted;
    output_.offSelectedDisplay = isSubstitute;
    // A substitute must not overwrite `original`: that identity is how a later choice finds the
    // lost display again.
    if (!isSubstitute) {
      output_.original =
          DisplayIdentity::of(output_.gpu->outputDesc().DeviceName, output_.gpu->identity());
    }
    if (target.kind != Kind::virtualDisplay) output_.movedToVirtualDisplay = false;
    output_.renewLease(displays_, target.kind == Kind::virtualDisplay);
    if (target.kind == Kind::virtualDisplay && output_.fitDisplay && output_.lease) {
      // The remembered scale comes first and the viewer's own request after it, so the request has
      // the last word.
      if (output_.rememberedFit) reapplyRememberedFit();
      if (output_.fitRequest) fitVirtualTarget(target.device);
    }

    if (output_.adoptedOutput) append_connection_trace_line("screenFallback retainedDesktop=1");
    // Duplication is refused while an abandoned capture still holds the display.
    output_.preferGraphicsCapture =
        !output_.adoptedOutput && (target.kind != Kind::physical || CaptureLifetime::anyEnded() ||
                                   (!output_.selectedDisplay &&
                                    (!target.device.empty() || output_.virtualDisplayConnection)));
  }

 private:
  // `named` is a display asked for by name or the original one that has come back; `adopted` is
  // the sole non-physical output.
  enum class Kind { physical, named, virtualDisplay, adopted };

  struct Target {
    // Empty for the primary display.
    std::wstring device;
    Kind kind = Kind::physical;
  };

  // The order is a precedence: a requested device, then the original display if it is back, then
  // the sole output, then the selected display, and a free choice last.
  Target choose() {
    const auto& selected = output_.selectedDisplay;
    std::wstring named = output_.requestedDevice;
    if (named.empty() && output_.offSelectedDisplay && selected) {
      named = output_.original.currentDevice();
    }
    if (!named.empty()) return {named, Kind::named};
    // With a selection, the sole output is taken here only if it bears the selected name. While
    // the service runs, this step is skipped.
    if (soleOutput_ && !displays_.serviceRunning() &&
        (!selected || selected->deviceName == soleOutput_->deviceName)) {
      if (auto adopted = adoptExistingOutput()) return *adopted;
    }
    return selected ? findAgain(*selected) : chooseAfresh();
  }

  // The output found at the start must still be the sole one, unchanged, and within reach.
  std::optional<Target> adoptExistingOutput() {
    if (!soleOutput_ || cancelled_ || !displays_.desktopReachable() ||
        displays_.soleNonPhysicalOutput() != soleOutput_) {
      return std::nullopt;
    }
    output_.closeVirtualDisplay();
    return Target{soleOutput_->deviceName, Kind::adopted};
  }

  Target chooseAfresh() {
    try {
      // Any runtime error on the way to a virtual display can still end well if the sole output is
      // there to adopt. Otherwise the same error goes on to the caller.
      if (const auto target = chooseWithoutMonitor()) return *target;
    } catch (const std::runtime_error&) {
      const auto adopted = adoptExistingOutput();
      if (!adopted) throw;
      return *adopted;
    }
    // Without a virtual display the empty target is enough, as it stands for the primary display.
    if (displays_.virtualDeviceName().empty()) return {};
    // The primary display may be the virtual one.
    Target physical{output_.original.currentDevice()};
    if (physical.device.empty() && !virtualAllowed_) throw NoActiveMonitor();
    return physical;
  }

  // Empty when the virtual display is not needed, or not to be had.
  std::optional<Target> chooseWithoutMonitor() {
    // A connection already held is used without asking about monitors. Leaving the virtual display
    // is decided in `choose` and `open`.
    if (output_.virtualDisplayConnection) return connectVirtual();
    std::wstring unconfirmed;
    const PhysicalDisplayState state = physical_state(&unconfirmed);
    trace_event(ConnectionEvent::displayPresence, static_cast<int>(state));
    if (!virtualAllowed_ || state == PhysicalDisplayState::attached) return std::nullopt;
    if (state == PhysicalDisplayState::none) return connectVirtual();
    if (!displays_.serviceRunning()) return std::nullopt;

    if (output_.probeVirtualOutput) {
      const bool works = gives_frames(unconfirmed);
      std::wstring after;
      // The state is read again because the probe takes time. A monitor confirmed meanwhile wins,
      // and with none left the virtual display is connected below.
      const PhysicalDisplayState stateAfter = physical_state(&after);
      if (stateAfter == PhysicalDisplayState::attached) return std::nullopt;
      if (stateAfter == PhysicalDisplayState::unconfirmed) {
        // The probe's answer belongs to the display it was made on, so another unconfirmed name
        // makes it worthless.
        require(after == unconfirmed, "Desktop capture recovery target changed during probe");
        if (works) return Target{unconfirmed};
      }
    }
    try {
      return connectVirtual();
    } catch (const std::runtime_error&) {
      // When the virtual display cannot be had, the unconfirmed one is better than nothing,
      // provided it is still the one seen before.
      if (!isOnlyUnconfirmed(unconfirmed)) throw;
      return Target{unconfirmed};
    }
  }

  static bool isOnlyUnconfirmed(const std::wstring& device) {
    std::wstring found;
    return physical_display_state(&found) == PhysicalDisplayState::unconfirmed && !device.empty() &&
           found == device;
  }

  // Looks for the selected display among the present outputs, and decides whether the virtual
  // display may stand in for it.
  Target findAgain(const SelectedDisplay& selected) {
    std::wstring match;
    bool ambiguous = false;
    const std::wstring virtualDevice = displays_.virtualDeviceName();
    for (const DXGI_OUTPUT_DESC& found : enumerate_desktop_outputs()) {
      // Target paths identify a display even if its device name has changed. A selection without
      // them is compared by monitor handle and name.
      const bool same =
          selected.paths.targets.empty()
              ? found.Monitor == selected.monitor && found.DeviceName == selected.deviceName
              : display_source_targets(found.DeviceName) == selected.paths;
      if (same && match.empty()) match = found.DeviceName;
      // Any other output that is not the virtual one rules out a substitute: the viewer's display
      // is then missing among others, not the last to go.
      ambiguous |= !same && found.DeviceName != virtualDevice;
    }
    // `monitor_attached` also says yes while the configuration is hidden, so a lock alone does not
    // bring in the virtual display.
    const bool substitute = virtualAllowed_ && selected.recoveryTarget && !ambiguous &&
                            displays_.serviceRunning() && !monitor_attached();
    if (!substitute && match.empty()) {
      trace_target(TargetDecision::none);
      throw NoActiveMonitor();
    }
    // Past this point either a substitute is due or the selected display is itself the virtual
    // one.
    if (!substitute && match != virtualDevice) {
      trace_target(TargetDecision::physical);
      return {match};
    }
    trace_target(TargetDecision::virtualDisplay);
    requireDesktop();
    // The second check must follow the probe, since a monitor may be confirmed or vanish while
    // frames are awaited.
    if (output_.probeVirtualOutput && !output_.virtualDisplayConnection && !match.empty() &&
        gives_frames(match) && isOnlyUnconfirmed(match)) {
      trace_target(TargetDecision::physical);
      return {match};
    }
    return connectVirtual();
  }

  Target connectVirtual() {
    // The connection is stored before the wait, so it stays held if the output does not appear in
    // time, and a later call waits on it again.
    if (!output_.virtualDisplayConnection) output_.virtualDisplayConnection = displays_.connect();
    return {output_.virtualDisplayConnection->waitForOutput(), Kind::virtualDisplay};
  }

  // Tries the target and then, at most once, the virtual display. Errors other than
  // `NoActiveMonitor` are passed on without a second try.
  Target openOrFallBack(Target target) {
    trace_stage(StartupStage::opening);
    try {
      requireDesktop();
      output_.gpu = make_gpu_device(target.device);
      if (!isStillTheTarget(target)) throw NoActiveMonitor();
      return target;
    } catch (const NoActiveMonitor&) {
      // The device may belong to a display that has just failed the check, so it is dropped before
      // anything else is decided.
      output_.gpu.reset();
      // A device requested by name is never replaced. Without a connection in hand, the fallback
      // also needs a running service and no attached monitor.
      if (cancelled_ || !virtualAllowed_ || !output_.requestedDevice.empty() ||
          (!output_.virtualDisplayConnection &&
           (monitor_attached() || !displays_.serviceRunning()))) {
        throw;
      }
    }
    target = connectVirtual();
    output_.gpu = make_gpu_device(target.device);
    return target;
  }

  // The name may have passed to another display while the device was made.
  bool isStillTheTarget(const Target& target) const {
    const DisplaySourceTargets& paths = output_.gpu->identity();
    const auto& selected = output_.selectedDisplay;
    switch (target.kind) {
      case Kind::adopted:
        return !paths.targets.empty() && soleOutput_ &&
               soleOutput_->monitor == output_.gpu->outputDesc().Monitor &&
               soleOutput_->paths == paths && displays_.soleNonPhysicalOutput() == soleOutput_;
      case Kind::named:
        // The name must be where `original` is found now, even when it came from
        // `requestedDevice`.
        return output_.original.currentDevice() == target.device;
      case Kind::physical:
        // With no selection, or one without target paths, there is nothing to compare and the
        // device is accepted.
        return !selected || selected->paths.targets.empty() || paths == selected->paths;
      case Kind::virtualDisplay:
        break;
    }
    return true;
  }

  void reapplyRememberedFit() {
    requireDesktop();
    output_.lease->reapplyFit(*output_.rememberedFit);
  }

  // The virtual display takes the shape that the viewer had the lost display fitted to.
  void fitVirtualTarget(const std::wstring& device) {
    requireDesktop();
    const DisplayFitRequest& request = *output_.fitRequest;
    const DisplayLease::FitOutcome outcome = output_.lease->fit(request);
    if (outcome.changed) {
      // The old device was made for the former mode. The new one replaces it only if it shows the
      // same display and the virtual display has kept its name.
      const std::shared_ptr<GpuDevice> fitted = make_gpu_device(device);
      if (fitted->identity() != output_.gpu->identity() ||
          displays_.virtualDeviceName() != device) {
        throw NoActiveMonitor();
      }
      output_.gpu = fitted;
    } else if (!outcome.applied && output_.selectedDisplay) {
      output_.lease.reset();
      throw NoActiveMonitor();
    }
    // A percent of 0 means that the request gives its scale as a word.
    const std::string scale =
        request.scalePercent != 0 ? std::to_string(request.scalePercent) : request.uiScale;
    append_connection_trace_line(
        std::format("displayScaleTransfer requested={} verified={:d}", scale, outcome.changed));
    requireDesktop();
  }

  // Whether the device gives a desktop frame. On a desktop that only the agent reaches there is
  // nothing to probe, and the agent's pictures count.
  bool gives_frames(const std::wstring& device) const {
    requireDesktop();
    if (!is_expected_input_desktop()) return true;
    bool delivered = false;
    try {
      delivered = GpuDevice(device).probeDesktopFrame();
    } catch (const NoActiveMonitor&) {
      delivered = false;
    }
    // A desktop switch during the probe also yields no frame. Checking again turns that case into
    // an exception, so it is not taken for a dead display.
    requireDesktop();
    trace_event(ConnectionEvent::displayRecoveryDecision, delivered ? 1 : 0);
    return delivered;
  }

  // Cancelling is reported as `NoActiveMonitor` too, which is why `openOrFallBack` looks at
  // `cancelled_` before it falls back.
  void requireDesktop() const {
    if (cancelled_ || !displays_.desktopReachable()) throw NoActiveMonitor();
  }

  ScreenOutput& output_;
  DisplayServices& displays_;
  const std::atomic<bool>& cancelled_;
  const bool virtualAllowed_;
  const std::optional<OutputChoice> soleOutput_;
};

}  // namespace

void trace_stage(StartupStage stage) {
  trace_event(ConnectionEvent::screenStartupStage, static_cast<int>(stage));
}

DisplayIdentity DisplayIdentity::of(const std::wstring& device, const DisplaySourceTargets& paths) {
  return {device, monitor_device_path(paths), paths};
}

std::wstring DisplayIdentity::currentDevice() const {
  try {
    return display_device_for_id(deviceName, monitorPath, displayPaths);
  } catch (const DisplayConfigDenied&) {
    // Hidden by a lock or a secure desktop: the display is taken to be where it was.
    return deviceName;
  }
}

// `adoptedOutput` is cleared first, so it stays false if no target can be opened.
void ScreenOutput::open(DisplayServices& displays, const std::atomic<bool>& cancelled) {
  trace_stage(StartupStage::choosing);
  adoptedOutput = false;
  TargetOpener(*this, displays, cancelled).open();
}

// Moves the connection and the lease, so this output must not count on them afterwards; its GPU
// device is not passed on. The successor may take a sole output only if this one had adopted it.
ScreenOutput ScreenOutput::handOver(std::wstring device) {
  return {.virtualDisplayConnection = std::move(virtualDisplayConnection),
          .lease = std::move(lease),
          .leasedDisplay = leasedDisplay,
          .selectedDisplay = selectedDisplay,
          .original = original,
          .requestedDevice = std::move(device),
          .offSelectedDisplay = offSelectedDisplay,
          .acceptSoleOutput = adoptedOutput,
          .fitRequest = fitRequest,
          .fitDisplay = fitDisplay,
          .fitWord = fitWord,
          .rememberedFit = rememberedFit,
          .onVirtualDisplay = onVirtualDisplay,
          .movedToVirtualDisplay = movedToVirtualDisplay,
          .virtualFitSlot = virtualFitSlot};
}

// Needs an open `gpu`. Makes the captured display the new original and forgets the fit, which
// belonged to the former one.
void ScreenOutput::settleOnNewDisplay(bool isVirtual) {
  fitRequest.reset();
  fitWord.clear();
  rememberedFit.reset();
  offSelectedDisplay = adoptedOutput = false;
  original = DisplayIdentity::of(gpu->outputDesc().DeviceName, gpu->identity());
  if (isVirtual) {
    original.monitorPath.clear();
  } else {
    closeVirtualDisplay();
  }
}

void ScreenOutput::selectCaptured(bool recoveryTarget) {
  if (!gpu) return;
  const DXGI_OUTPUT_DESC captured = gpu->outputDesc();
  selectedDisplay = {captured.DeviceName, captured.Monitor, gpu->identity(), recoveryTarget};
}

void ScreenOutput::renewLease(DisplayServices& displays, bool isVirtual) {
  const std::pair<std::wstring, bool> wanted{gpu->outputDesc().DeviceName, isVirtual};
  onVirtualDisplay = isVirtual;
  // The same name in the other role needs a new lease. A null lease is asked for again each time,
  // even if name and role match.
  if (lease && leasedDisplay == wanted) return;
  // Ends the old lease before the new one is made. Assignment alone would create the new lease
  // first, and the old one's restore would then run after it.
  lease.reset();
  lease = displays.lease(wanted.first, isVirtual);
  leasedDisplay = wanted;
}

}  // namespace pelmar
