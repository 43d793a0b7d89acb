#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "display/display_topology.h"
#include "display/dpi_lease.h"
#include "display/fit_sizes.h"
#include "display/mode_hold.h"
#include "display/recovery_record.h"
#include "display/topology_snapshot.h"

namespace pelmar {

// One change of a display's mode and scale, as planning found it. A plain value for one request.
struct DisplayFitPlan {
  DisplaySourceTargets targets;
  DEVMODEW current{};
  DEVMODEW target{};
  bool changeNeeded = false;
  // The target is the lease's saved mode.
  bool restore = false;
  bool viaHold = false;
  // The mode part needs a change, before the scale was added.
  bool modeChange = false;
  std::int32_t requestedWidth = 0;
  std::int32_t requestedHeight = 0;
  std::optional<ModeSize> fallback;
  // Held only for a change of the desktop source size.
  std::optional<DisplayPathEntry> expectedPath;
  std::int32_t stage = -1;
  bool singlePath = false;
  std::uint32_t scaling = DISPLAYCONFIG_SCALING_ASPECTRATIOCENTEREDMAX;
  bool virtualAware = false;
  std::string result = "failed";
  DisplayDpiPlan dpiPlan;
  std::string uiScale;
  std::int32_t scalePercent = 0;
  std::int32_t referenceWidth = 0;
  std::int32_t referenceHeight = 0;
  bool dpiAfterMode = false;
  bool guardCapture = false;
  bool byReference = false;

  // The display of this plan is known to Windows only as the generic monitor: no description of
  // its own, a forced name, behind HDMI or an external DisplayPort. Such a display accepts sizes
  // wider than its panel.
  bool isGenericMonitor() const;
};

// What the capture should find on the display after the lease's change.
struct CaptureExpectation {
  bool virtualOutput = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Whether a capture rule forbids changing the layout. Supplied by the capture side.
using CaptureGuard = std::function<bool(const CaptureExpectation&)>;

// Two modes show the same picture: size, rate, depth, orientation and position.
bool display_mode_equal(const DEVMODEW& left, const DEVMODEW& right);

using ModeReader = std::function<std::optional<DEVMODEW>()>;
using Pause = std::function<void(Milliseconds)>;
// The mode that a display reads after a change from `before` to `target` that Windows took. A
// driver may still report the old mode for a moment, so while it does, the mode is read again,
// `pause`d 100 ms apart, for as long as a custom display is given to show (15 reads); any other
// answer, or none, is final.
std::optional<DEVMODEW> read_mode_after_change(const ModeReader& read, const DEVMODEW& before,
                                               const DEVMODEW& target, const Pause& pause);
// Whether the display lists width x height at 32 bits, upright, at 60 Hz or more.
bool display_mode_available(const std::wstring& device, std::int32_t width, std::int32_t height);

// The temporary changes of one display's mode and scale for a viewer. Destroying it puts the
// display back. The peer thread, or the thread that opens the capture.
class DisplayModeLease {
 public:
  DisplayModeLease(std::wstring device, DisplayDpiOperations operations, bool virtualOutput,
                   CaptureGuard guard = {});
  DisplayModeLease(const DisplayModeLease&) = delete;
  DisplayModeLease& operator=(const DisplayModeLease&) = delete;
  ~DisplayModeLease();

  bool currentMode(DEVMODEW& mode) const { return current_display_mode(device_, mode); }
  DisplayFitState status(std::string_view uiScale) const;
  std::optional<DisplayFitState> validStatus(std::string_view uiScale) const;
  bool isVirtualDisplay() const;
  CaptureExpectation captureExpectation() const;
  bool captureGuard() const;
  bool scaleAvailable() const;
  DisplayDpiPlan planDpi(std::string_view uiScale, bool useStoredFit,
                         std::optional<std::int32_t> basePercent);

  // "matched", "restored", "unavailable" or "failed".
  std::string changeMode(const DisplayFitPlan& plan, bool* topologyApplyFailed = nullptr);
  std::string restoreMode();
  std::string restore();
  void dismiss();
  bool setVirtualDpi(const DisplayDpiState& expected, std::int32_t percent);

  // Fitting the display to a viewer, with the planning of the fit.
  // A change of the desktop source size, from `firstStage` on.
  bool planTopologyFit(DisplayFitPlan& plan, const ModeSize& fitted, std::int32_t width,
                       std::int32_t height, std::int32_t firstStage);
  // "matched", "restored", "mirrored", "unavailable" or "failed".
  std::string applyFit(const DisplayFitPlan& plan);
  // On the virtual display: the fit remembered for the session, again.
  bool reapplyFit(const DisplayFitState& fit);

  const std::wstring& device() const { return device_; }
  bool virtualOutput() const { return virtualOutput_; }
  bool changed() const { return changed_; }
  bool changedByHold() const { return changedByHold_; }
  bool topologyInEffect() const { return appliedPath_.has_value(); }
  bool virtualAware() const { return virtualAware_; }
  const DEVMODEW& savedMode() const { return savedMode_; }
  const DEVMODEW& appliedMode() const { return appliedMode_; }
  const DisplaySourceTargets& savedTargets() const { return savedTargets_; }
  const std::optional<DisplayPathEntry>& appliedPath() const { return appliedPath_; }
  DisplayDpiLease& dpiLease() { return dpiLease_; }
  const DisplayDpiLease& dpiLease() const { return dpiLease_; }
  std::optional<DisplayFitState>& storedFit() { return storedFit_; }
  // The custom-display trial of this display, made on first use; may be empty.
  DisplayModeHold* hold() { return hold_.get(); }
  DisplayModeHold& holdForPlanning();

 private:
  bool recordChange(const DEVMODEW& before, const DEVMODEW& after,
                    const DisplayPathEntry* pathBefore = nullptr,
                    const DisplayPathEntry* pathAfter = nullptr, bool aware = false);
  std::optional<DEVMODEW> readModeAfterChange(const DEVMODEW& before, const DEVMODEW& target) const;
  bool stillAsPlanned(const DisplayFitPlan& plan) const;
  bool sameMonitor(const DisplayFitPlan& plan);
  // Closes the record when nothing of this lease is in effect.
  void forgetUnusedRecord();
  std::string changeTopology(const DisplayFitPlan& plan, bool* topologyApplyFailed);
  std::string putTopologyBack(const DisplayFitPlan& plan, const DisplayTopology& reached,
                              bool sizeTook);
  std::string changeWithWindows(const DisplayFitPlan& plan);
  std::string changeWithHold(const DisplayFitPlan& plan);
  // Puts the mode back as `restoreMode` does, where a display that reads `stillShown` (the mode
  // from before the last change, which it may not show yet) still counts as showing this lease's.
  std::string restoreModeFrom(const std::optional<DEVMODEW>& stillShown);
  // Sets the saved mode again, from the mode that the display reads now.
  std::string restoreWithWindows(const DEVMODEW& shown);

  std::wstring device_;
  bool virtualOutput_;
  DEVMODEW savedMode_{};
  DEVMODEW appliedMode_{};
  bool changed_ = false;
  bool changedByHold_ = false;
  std::unique_ptr<DisplayModeHold> hold_;
  bool systemOperations_;
  DisplayRecoveryRecord record_;
  std::wstring monitorPath_;
  DisplayDpiLease dpiLease_;
  std::optional<DisplayFitState> storedFit_;
  bool virtualAware_ = false;
  std::optional<DisplayPathEntry> savedPath_;
  std::optional<DisplayPathEntry> appliedPath_;
  DisplaySourceTargets savedTargets_;
  CaptureGuard guard_;
};

std::unique_ptr<DisplayModeLease> make_display_mode_lease(std::wstring device,
                                                          DisplayDpiOperations operations,
                                                          bool virtualOutput,
                                                          CaptureGuard guard = {});

}  // namespace pelmar
