#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "capture/capture_errors.h"
#include "capture/capture_settings.h"
#include "display/display_topology.h"
#include "display/dpi_lease.h"
#include "protocol/display_fit_request.h"

namespace pelmar {

enum class ModeRestore { restored, failed, unavailable };

// An output that is not a physical display, as it was found.
struct OutputChoice {
  bool operator==(const OutputChoice&) const = default;

  std::wstring deviceName;
  HMONITOR monitor = nullptr;
  DisplaySourceTargets paths;
};

// The right to change one display's mode. Its end restores the mode.
class DisplayLease {
 public:
  virtual ~DisplayLease() = default;
  virtual SessionRaster raster() const = 0;
  virtual ModeRestore restore() = 0;

  struct FitOutcome {
    bool applied = false;
    // The display's mode is another one now.
    bool changed = false;
  };
  // Fits the display to a viewer's request again.
  virtual FitOutcome fit(const DisplayFitRequest& /*request*/) { return {}; }
  // On the virtual display: the scale that the viewer had on the display it stands in for.
  virtual bool reapplyFit(const DisplayFitState& /*fit*/) { return false; }
};

// Keeps the virtual display in being.
class VirtualDisplayConnection {
 public:
  virtual ~VirtualDisplayConnection() = default;
  // Returns the display's device name. Throws when it does not appear.
  virtual std::wstring waitForOutput() = 0;
  // Windows has stopped the driver (problem code 43).
  virtual bool isBroken() const = 0;
  // Asks for the display unless the pipe is open; `wait` gives a busy service a moment. Throws a
  // runtime error with the user's text.
  virtual void connectVirtualDisplay(bool /*wait*/) { throw NoActiveMonitor(); }
  virtual bool isOpen() const { return false; }
  // Has the display resized and confirms the size once the display lists it. The device name, or
  // empty after closing the pipe.
  virtual std::wstring fit(std::uint32_t /*width*/, std::uint32_t /*height*/) { return {}; }
};

// What the screen may do to the PC's displays beyond looking at them. This base class is a PC that
// has no virtual display and never changes a mode. Any thread.
class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // The user wants a virtual display when there is no monitor.
  virtual bool headlessPreferred() const { return false; }
  virtual bool serviceRunning() const { return false; }
  // Empty while there is no virtual display.
  virtual std::wstring virtualDeviceName() const { return {}; }
  virtual std::unique_ptr<VirtualDisplayConnection> connect() { throw NoActiveMonitor(); }
  // Windows has stopped the virtual display's driver (problem code 43), whoever holds its pipe.
  virtual bool virtualDisplayStopped() const { return false; }
  virtual void removeVirtualDisplay() {}
  // The one output there is, when no physical display is active and it is not the virtual one.
  virtual std::optional<OutputChoice> soleNonPhysicalOutput() const { return std::nullopt; }
  virtual std::unique_ptr<DisplayLease> lease(const std::wstring& /*device*/, bool /*isVirtual*/) {
    return nullptr;
  }

  // The input desktop is ours, or the desktop agent can serve it.
  virtual bool desktopReachable() const { return is_expected_input_desktop(); }
  virtual std::shared_ptr<SecureDesktopSource> secureDesktop() { return nullptr; }
};

}  // namespace pelmar
