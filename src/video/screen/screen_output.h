#pragma once

#include <atomic>
#include <optional>

#include "capture/gpu_device.h"
#include "video/screen/display_services.h"

namespace pelmar {

// The steps of a screen's start. The numbers go into logs.
enum class StartupStage {
  choosing = 1,
  opening = 2,
  encoder = 3,
  alternateEncoder = 4,
  lowered = 5
};
void trace_stage(StartupStage stage);

// How a physical display is recognised after Windows has renamed or renumbered it.
struct DisplayIdentity {
  static DisplayIdentity of(const std::wstring& device, const DisplaySourceTargets& paths);
  // Empty when it is not there now; the name it had while Windows hides the displays.
  std::wstring currentDevice() const;

  std::wstring deviceName;
  std::wstring monitorPath;
  DisplaySourceTargets displayPaths;
};

// The display to which a restarted screen has to return.
struct SelectedDisplay {
  std::wstring deviceName;
  HMONITOR monitor = nullptr;
  DisplaySourceTargets paths;
  // The virtual display may stand in for it.
  bool recoveryTarget = false;
};

// The size to which a fit had the virtual display made.
struct VirtualFitSlot {
  std::wstring device;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The captured display and what keeps it as it is. It belongs to one thread at a time: the session
// hands it to a background start and takes it back.
struct ScreenOutput {
  // Chooses the display and opens `gpu` on it. After a throw, typically NoActiveMonitor, whatever
  // was opened is still held.
  void open(DisplayServices& displays, const std::atomic<bool>& cancelled);

  // For a new start. The connection and the lease go with it.
  ScreenOutput handOver(std::wstring device);
  void selectCaptured(bool recoveryTarget);
  // Takes a lease on the display of `gpu`, unless it has that one already.
  void renewLease(DisplayServices& displays, bool isVirtual);

  // The display of `gpu`, to which the viewer moved the screen, is the one to return to from now
  // on. The viewer's fit belongs to the display it was made on: the new one starts without it, and
  // a virtual display that later stands in for the new one is not fitted as the first was.
  void settleOnNewDisplay(bool isVirtual);

  // Lets go of the pipe to the service, which keeps the virtual display.
  void closeVirtualDisplay() { virtualDisplayConnection.reset(); }
  bool virtualDisplayIsBroken() const {
    return virtualDisplayConnection && virtualDisplayConnection->isBroken();
  }
  bool capturesHeadless() const { return lease && onVirtualDisplay && !movedToVirtualDisplay; }
  SessionRaster raster() const { return lease ? lease->raster() : SessionRaster{}; }

  std::unique_ptr<VirtualDisplayConnection> virtualDisplayConnection;
  std::unique_ptr<DisplayLease> lease;
  // The device of the lease, and whether the lease was made for the virtual display.
  std::pair<std::wstring, bool> leasedDisplay;
  std::shared_ptr<GpuDevice> gpu;
  std::optional<SelectedDisplay> selectedDisplay;
  // The physical display last captured. It is remembered while a substitute is captured.
  DisplayIdentity original;
  // Empty for the automatic choice.
  std::wstring requestedDevice;
  bool offSelectedDisplay = false;
  bool preferGraphicsCapture = false;
  // Without any physical display, an output of some other kind may be taken; and was.
  bool acceptSoleOutput = false;
  bool adoptedOutput = false;
  // An output that has no monitor is tried before the virtual display is connected.
  bool probeVirtualOutput = false;
  // The start returns to a monitor that was seen again, and takes no substitute for it.
  bool physicalDisplayRequired = false;
  // The viewer's fit that is in effect, and whether the viewer may still have it: the virtual
  // display that stands in for the fitted display takes it too.
  std::optional<DisplayFitRequest> fitRequest;
  bool fitDisplay = false;
  // The interface scale word of the viewer's last fit that held, with which the display's scale is
  // described and remembered.
  std::string fitWord;
  // The scale and size that the viewer had on the display, applied again to the virtual display
  // when that is opened.
  std::optional<DisplayFitState> rememberedFit;
  // The capture runs on the virtual display because no physical one was usable.
  bool onVirtualDisplay = false;
  // A fit moved the capture onto the virtual display, which then stands in for no monitor.
  bool movedToVirtualDisplay = false;
  std::optional<VirtualFitSlot> virtualFitSlot;
};

}  // namespace pelmar
