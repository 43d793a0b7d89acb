#include "host/system_displays.h"

#include "base/preferences.h"
#include "base/trace.h"
#include "capture/capture_policy.h"
#include "display/fit_planning.h"
#include "display/virtual_display_client.h"
#include "display/virtual_display_names.h"
#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

SessionRaster raster_of(const CaptureExpectation& expectation) {
  return {expectation.virtualOutput, static_cast<std::uint32_t>(expectation.width),
          static_cast<std::uint32_t>(expectation.height)};
}

// The pipe to the service, held while the screen uses the virtual display. Closing it keeps the
// display.
class ServiceConnection final : public VirtualDisplayConnection {
 public:
  std::wstring waitForOutput() override {
    try {
      return wait_virtual_display_output(pipe_, [](int type, int value) {
        trace_event(static_cast<ConnectionEvent>(type), value);
      });
    } catch (const VirtualDisplayStopped&) {
      throw NoDesktopFrame();
    }
  }
  bool isBroken() const override { return virtual_display_has_code43(); }
  void connectVirtualDisplay(bool wait) override {
    if (!pipe_) pipe_ = open_virtual_display(wait);
  }
  bool isOpen() const override { return static_cast<bool>(pipe_); }
  std::wstring fit(std::uint32_t width, std::uint32_t height) override {
    return fit_virtual_display(pipe_, width, height);
  }

 private:
  Handle pipe_;
};

// The agent's capture of a desktop that this process cannot reach, or the enrollment prompt.
class AgentSecureDesktop final : public SecureDesktopSource {
 public:
  bool promptVisible() override { return DesktopAgentClient::promptVisible(); }
  bool agentAvailable() override { return DesktopAgentClient::instance().available(); }
  std::optional<Frame> secure_desktop_frame(const RECT& rect) override {
    const auto frame = DesktopAgentClient::instance().secureDesktopFrame(
        {static_cast<std::int32_t>(rect.left), static_cast<std::int32_t>(rect.top),
         static_cast<std::int32_t>(rect.right), static_cast<std::int32_t>(rect.bottom)});
    if (!frame) return std::nullopt;
    return Frame{frame->pixels, frame->strideBytes};
  }
};

class SystemDisplays final : public DisplayServices {
 public:
  bool desktopReachable() const override { return capture_desktop_available(); }
  std::shared_ptr<SecureDesktopSource> secureDesktop() override { return secure_; }
  bool headlessPreferred() const override { return read_headless_display(); }
  bool serviceRunning() const override { return virtual_display_service_running(); }
  void removeVirtualDisplay() override { remove_virtual_display(); }
  bool virtualDisplayStopped() const override { return virtual_display_has_code43(); }
  std::unique_ptr<VirtualDisplayConnection> connect() override {
    // The wait opens the pipe, and reports how long that took.
    return std::make_unique<ServiceConnection>();
  }
  std::optional<OutputChoice> soleNonPhysicalOutput() const override {
    try {
      const auto choice = sole_nonphysical_output();
      if (!choice) return std::nullopt;
      return OutputChoice{choice->deviceName, choice->monitor, choice->paths};
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }
  std::wstring virtualDeviceName() const override {
    try {
      return virtual_display_device_name();
    } catch (const std::runtime_error&) {
      return {};
    }
  }
  std::unique_ptr<DisplayLease> lease(const std::wstring& device, bool isVirtual) override {
    CaptureGuard guard = [](const CaptureExpectation& expectation) {
      return capture_policy_reason(raster_of(expectation)) != CapturePolicyReason::none;
    };
    return std::make_unique<SystemDisplayLease>(
        make_display_mode_lease(device, {}, isVirtual, std::move(guard)));
  }

 private:
  const std::shared_ptr<SecureDesktopSource> secure_ = std::make_shared<AgentSecureDesktop>();
};

}  // namespace

SessionRaster SystemDisplayLease::raster() const { return raster_of(lease_->captureExpectation()); }

ModeRestore SystemDisplayLease::restore() {
  const std::string result = lease_->restore();
  if (result == "restored") return ModeRestore::restored;
  return result == "failed" ? ModeRestore::failed : ModeRestore::unavailable;
}

DisplayLease::FitOutcome SystemDisplayLease::fit(const DisplayFitRequest& request) {
  const DisplayFitPlan plan = plan_display_fit(*lease_, request, /*mobileSlider=*/false);
  const std::string result = lease_->applyFit(plan);
  const bool applied = result == "matched";
  return {applied, applied && plan.changeNeeded};
}

bool SystemDisplayLease::reapplyFit(const DisplayFitState& fit) { return lease_->reapplyFit(fit); }

DisplayModeLease* mode_lease_of(DisplayLease* lease) {
  auto* system = dynamic_cast<SystemDisplayLease*>(lease);
  return system ? &system->mode() : nullptr;
}

std::shared_ptr<DisplayServices> make_system_displays() {
  return std::make_shared<SystemDisplays>();
}

}  // namespace pelmar
