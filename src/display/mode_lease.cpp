/*
 * Changes a display's mode for a while and puts the earlier one back, through Windows' mode call,
 * a change of the display path, or a driver trial held by DisplayModeHold. changeMode checks that
 * the plan still matches the display and hands it to one of the three routes. changed_, savedMode_
 * and appliedMode_ remember what to restore and what this lease last set; savedPath_ and
 * appliedPath_ do so for paths. The Windows and path routes journal a change before making it.
 * Restoring undoes a change only while the display still shows this lease's work, and otherwise
 * drops the claim through dismiss.
 */
#include "display/mode_lease.h"

#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "display/dpi_query.h"
#include "display/mode_changes.h"
#include "display/virtual_display_names.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kLastModeNumber = 4095;
constexpr int kVirtualDpiPolls = 15;
constexpr auto kVirtualDpiPollInterval = 20ms;
constexpr int kReadBackPolls = 15;
constexpr Milliseconds kReadBackInterval{100};

std::optional<DEVMODEW> read_mode(const std::wstring& device) {
  DEVMODEW mode;
  if (!current_display_mode(device, mode)) return std::nullopt;
  return mode;
}

// Windows takes a pointer to a mutable mode, so it gets a copy. A CDS_TEST call changes nothing
// and is not noted; a real attempt is noted even when it fails.
LONG change_display_mode(const std::wstring& device, const DEVMODEW& mode, DWORD flags) {
  DEVMODEW copy = mode;
  copy.dmSize = sizeof(copy);
  const LONG result = ChangeDisplaySettingsExW(device.c_str(), &copy, nullptr, flags, nullptr);
  if ((flags & CDS_TEST) == 0) note_display_mode_change();
  return result;
}

// The same path, with perhaps another source size and scaling: what a change of the source size
// can have left, whatever it was asked for.
bool same_path_resized(const DisplayPathEntry& entry, const DisplayPathEntry& path) {
  DisplayPathEntry resized = path;
  resized.sourceWidth = entry.sourceWidth;
  resized.sourceHeight = entry.sourceHeight;
  resized.scaling = entry.scaling;
  return resized == entry;
}

}  // namespace

bool display_mode_equal(const DEVMODEW& left, const DEVMODEW& right) {
  return ModeBlock::of(left) == ModeBlock::of(right);
}

// Reads up to 15 times with 14 pauses of 100 ms, about 1.4 seconds, while the display keeps
// showing the old mode. A failed read or any different mode ends the wait, so the caller must
// still compare the result with the target. When before equals target, the first reading is
// returned at once.
std::optional<DEVMODEW> read_mode_after_change(const ModeReader& read, const DEVMODEW& before,
                                               const DEVMODEW& target, const Pause& pause) {
  std::optional<DEVMODEW> mode = read();
  for (int poll = 1; poll < kReadBackPolls && mode && display_mode_equal(*mode, before) &&
                     !display_mode_equal(*mode, target);
       ++poll) {
    pause(kReadBackInterval);
    mode = read();
  }
  return mode;
}

bool display_mode_available(const std::wstring& device, std::int32_t width, std::int32_t height) {
  if (device.empty()) return false;
  for (DWORD number = 0; number <= kLastModeNumber; ++number) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    // The enumeration fails past the last listed mode, which normally ends the loop well before
    // its upper bound.
    if (!EnumDisplaySettingsExW(device.c_str(), number, &mode, 0)) break;
    if (static_cast<std::int32_t>(mode.dmPelsWidth) == width &&
        static_cast<std::int32_t>(mode.dmPelsHeight) == height && mode.dmBitsPerPel == 32 &&
        mode.dmDisplayOrientation == 0 && mode.dmDisplayFrequency >= 60) {
      return true;
    }
  }
  return false;
}

// Members are initialised in the order the class declares them, not in the order written here.
// device_ and systemOperations_ must be declared before dpiLease_: it is built from device_, and
// operations.query has to be tested before operations is moved away.
DisplayModeLease::DisplayModeLease(std::wstring device, DisplayDpiOperations operations,
                                   bool virtualOutput, CaptureGuard guard)
    : device_(std::move(device)),
      virtualOutput_(virtualOutput),
      systemOperations_(!operations.query),
      dpiLease_(device_, std::move(operations)),
      guard_(std::move(guard)) {}

DisplayModeLease::~DisplayModeLease() {
  ignore_failure([this] { restore(); });
  // The scale lease restores once more and leaves the rest to its watchdog; then this record's
  // watchdog puts back whatever mode is still journalled.
}

std::unique_ptr<DisplayModeLease> make_display_mode_lease(std::wstring device,
                                                          DisplayDpiOperations operations,
                                                          bool virtualOutput, CaptureGuard guard) {
  return std::make_unique<DisplayModeLease>(std::move(device), std::move(operations), virtualOutput,
                                            std::move(guard));
}

DisplayFitState DisplayModeLease::status(std::string_view uiScale) const {
  return validStatus(uiScale).value_or(DisplayFitState{});
}

std::optional<DisplayFitState> DisplayModeLease::validStatus(std::string_view uiScale) const {
  auto state = dpiLease_.status(uiScale);
  if (!state) return std::nullopt;
  // A failed mode read does not discard the scale state; it just leaves width and height as
  // dpiLease_ reported them.
  if (const auto mode = read_mode(device_)) {
    state->width = static_cast<std::int32_t>(mode->dmPelsWidth);
    state->height = static_cast<std::int32_t>(mode->dmPelsHeight);
  }
  return state;
}

// An empty name or an exception counts as "not virtual", so callers then take the path for
// ordinary displays.
bool DisplayModeLease::isVirtualDisplay() const {
  try {
    const std::wstring name = virtual_display_device_name();
    return !name.empty() && name == device_;
  } catch (...) {
    return false;
  }
}

CaptureExpectation DisplayModeLease::captureExpectation() const {
  CaptureExpectation expectation{.virtualOutput = virtualOutput_};
  // An ultrawide display before the change gives no expectation of its size.
  if (changed_ && savedMode_.dmPelsWidth < 2 * savedMode_.dmPelsHeight) {
    expectation.width = static_cast<std::int32_t>(appliedMode_.dmPelsWidth);
    expectation.height = static_cast<std::int32_t>(appliedMode_.dmPelsHeight);
  }
  return expectation;
}

bool DisplayModeLease::captureGuard() const { return guard_ && guard_(captureExpectation()); }

bool DisplayModeLease::scaleAvailable() const {
  // A source that feeds several targets, or none, is refused.
  if (!is_expected_input_desktop() || display_source_targets(device_).targets.size() != 1)
    return false;
  const auto mode = read_mode(device_);
  return mode && mode->dmBitsPerPel == 32 && mode->dmDisplayOrientation == 0 &&
         dpiLease_.largeAvailable();
}

DisplayDpiPlan DisplayModeLease::planDpi(std::string_view uiScale, bool useStoredFit,
                                         std::optional<std::int32_t> basePercent) {
  std::optional<std::int32_t> requested;
  // The stored fit's base percentage replaces the one passed in. Its scale is requested again only
  // when uiScale is empty or the same word as then; another word must be planned afresh.
  if (useStoredFit && storedFit_) {
    basePercent = storedFit_->basePercent;
    if (uiScale.empty() || uiScale == storedFit_->uiScale) requested = storedFit_->dpiPercent;
  }
  return plan_display_dpi(dpiLease_, uiScale, basePercent, requested, std::nullopt);
}

bool DisplayModeLease::recordChange(const DEVMODEW& before, const DEVMODEW& after,
                                    const DisplayPathEntry* pathBefore,
                                    const DisplayPathEntry* pathAfter, bool aware) {
  // With caller-supplied operations nothing is journalled, and this still reports success so that
  // the change goes ahead.
  if (!systemOperations_) return true;
  // When a change is already in force, the record is armed with the mode from before the first
  // change. Using the current mode would make recovery return to this lease's own earlier setting.
  if (!record_.armed() && !record_.arm(device_, changed_ ? savedMode_ : before)) return false;
  DisplayRecoveryState& state = *record_.state();
  // Both modes are kept because a crash during the change can leave the display in either one.
  state.appliedModeA = ModeBlock::of(before);
  state.appliedModeB = ModeBlock::of(after);
  if (pathBefore && pathAfter) {
    // The baseline path is taken at the first path change and kept through later ones, so a series
    // of changes still leads back to the start. A call without paths resets topologyKind, and the
    // next path change then takes a new baseline.
    if (state.topologyKind == 0) {
      state.baselinePath = *pathBefore;
      state.modeBeforeTopology = state.appliedModeA;
    }
    state.topologyKind = aware ? 2 : 1;
    state.pathBefore = *pathBefore;
    state.pathAfter = *pathAfter;
  } else {
    state.topologyKind = 0;
  }
  return record_.save();
}

std::optional<DEVMODEW> DisplayModeLease::readModeAfterChange(const DEVMODEW& before,
                                                              const DEVMODEW& target) const {
  return read_mode_after_change([this] { return read_mode(device_); }, before, target,
                                [](Milliseconds pause) { std::this_thread::sleep_for(pause); });
}

// Planning and changing are separate steps, so the desktop, targets and mode are compared with the
// plan again. The change routes repeat this after journalling, which takes time of its own.
bool DisplayModeLease::stillAsPlanned(const DisplayFitPlan& plan) const {
  const auto mode = read_mode(device_);
  return is_expected_input_desktop() && display_source_targets(device_) == plan.targets && mode &&
         display_mode_equal(*mode, plan.current);
}

// This also has a side effect: while nothing is changed, it stores the plan's monitor as the one
// to restore later. Once something is changed, the stored path stays fixed, and a plan for another
// monitor is refused.
bool DisplayModeLease::sameMonitor(const DisplayFitPlan& plan) {
  const std::wstring path = monitor_device_path(plan.targets);
  if (!changed_) {
    monitorPath_ = path;
    return true;
  }
  return path == monitorPath_;
}

void DisplayModeLease::forgetUnusedRecord() {
  // With an earlier change still in force the record must stay open, since it describes how to
  // undo that change.
  if (!changed_) record_.close(/*kept=*/true);
}

std::string DisplayModeLease::changeMode(const DisplayFitPlan& plan, bool* topologyApplyFailed) {
  if (!plan.changeNeeded) return plan.result;
  if (!stillAsPlanned(plan) || !sameMonitor(plan)) return "unavailable";
  // A mode reached through a path change has to be undone through the path, so a restoring plan
  // goes to restoreMode here and not to Windows' mode call.
  if (appliedPath_ && plan.restore) {
    const std::string restored = restoreMode();
    return restored == "restored" ? plan.result : restored;
  }
  if (plan.expectedPath) return changeTopology(plan, topologyApplyFailed);
  if (plan.viaHold) return changeWithHold(plan);
  return changeWithWindows(plan);
}

DisplayModeHold& DisplayModeLease::holdForPlanning() {
  if (!hold_) hold_ = make_display_mode_hold(device_);
  return *hold_;
}

std::string DisplayModeLease::changeWithHold(const DisplayFitPlan& plan) {
  if (plan.restore) return restoreMode();
  if (!changed_) savedMode_ = plan.current;
  if (!hold_) return "unavailable";
  const auto fromWidth = static_cast<std::int32_t>(plan.current.dmPelsWidth);
  const auto fromHeight = static_cast<std::int32_t>(plan.current.dmPelsHeight);
  // The display must show exactly the size asked for, in the planned format and place.
  const auto reached = [&](const DEVMODEW& expected) -> std::string {
    const auto mode = read_mode(device_);
    if (mode && display_mode_equal(*mode, expected)) {
      savedTargets_ = plan.targets;
      appliedMode_ = *mode;
      changed_ = true;
      changedByHold_ = true;
      return "matched";
    }
    hold_->revertIfChanged();
    return "failed";
  };
  if (hold_->set(fromWidth, fromHeight, static_cast<std::int32_t>(plan.target.dmPelsWidth),
                 static_cast<std::int32_t>(plan.target.dmPelsHeight))) {
    return reached(plan.target);
  }
  // The smaller size is tried only if the first attempt left nothing behind: a trial or armed
  // record that is not from this lease's own earlier change means that the display may not be back
  // at its base. The plan must also still hold.
  if (!plan.fallback || ((hold_->trialActive() || hold_->recordArmed()) && !changedByHold_) ||
      !stillAsPlanned(plan)) {
    return "unavailable";
  }
  DEVMODEW smaller = plan.target;
  smaller.dmPelsWidth = static_cast<DWORD>(plan.fallback->width);
  smaller.dmPelsHeight = static_cast<DWORD>(plan.fallback->height);
  // The display may already show the fallback size, and then there is nothing to set.
  if (display_mode_equal(plan.current, smaller)) return "matched";
  if (!hold_->set(fromWidth, fromHeight, plan.fallback->width, plan.fallback->height))
    return "unavailable";
  return reached(smaller);
}

std::string DisplayModeLease::changeTopology(const DisplayFitPlan& plan,
                                             bool* topologyApplyFailed) {
  const auto matchesPlan = [&](const std::optional<DisplayTopology>& topology) {
    return topology && topology->sourceModeMatches() &&
           (!plan.singlePath || topology->config.paths.size() == 1) &&
           display_path_entry(*topology) == *plan.expectedPath;
  };
  auto topology = capture_display_topology(device_, plan.virtualAware);
  if (!matchesPlan(topology)) return "unavailable";
  DisplayPathEntry after = *plan.expectedPath;
  after.sourceWidth = plan.target.dmPelsWidth;
  after.sourceHeight = plan.target.dmPelsHeight;
  after.scaling = plan.scaling;
  if (!recordChange(plan.current, plan.target, &*plan.expectedPath, &after, plan.virtualAware))
    return "failed";
  // Journalling takes time, so the topology is captured and compared again. It is this second
  // capture that gets edited and applied.
  topology = capture_display_topology(device_, plan.virtualAware);
  if (!matchesPlan(topology) || !stillAsPlanned(plan) || !sameMonitor(plan)) {
    forgetUnusedRecord();
    return "unavailable";
  }
  if (!topology->apply(after.sourceWidth, after.sourceHeight,
                       static_cast<DISPLAYCONFIG_SCALING>(plan.scaling), true)) {
    if (topologyApplyFailed) *topologyApplyFailed = true;
    forgetUnusedRecord();
    return "unavailable";
  }
  const auto reached = capture_display_topology(device_, plan.virtualAware);
  if (reached) {
    const DisplayPathEntry entry = display_path_entry(*reached);
    // Scaling is left out of this comparison by copying the value found, because Windows may
    // choose it itself.
    DisplayPathEntry expectedAfter = after;
    expectedAfter.scaling = entry.scaling;
    if (!(entry == expectedAfter && reached->sourceModeMatches())) {
      // The path is unchanged although the call reported success, so there is nothing to undo.
      if (entry == *plan.expectedPath) {
        forgetUnusedRecord();
        return "unavailable";
      }
      return putTopologyBack(plan, *reached, entry == expectedAfter);
    }
    // Windows gives a source of the signal's own size the identity scaling, whichever was asked:
    // the path to undo, and to plan from, is the one that it shows.
    after.scaling = entry.scaling;
  }
  // This also runs when the topology could not be read back. The display has probably changed, so
  // the lease records the change as its own and can undo it later, even though the call then
  // reports failure.
  virtualAware_ = plan.virtualAware;
  // The path and mode from before the first change are kept across later ones; overwriting them
  // would make a restore stop halfway.
  if (!savedPath_) savedPath_ = plan.expectedPath;
  if (!changed_) savedMode_ = plan.current;
  appliedPath_ = after;
  changed_ = true;
  appliedMode_ = plan.target;
  savedTargets_ = plan.targets;
  if (!reached) return "failed";
  // The change is complete, so both sides of the journal now name the new state and no longer the
  // step towards it.
  recordChange(plan.target, plan.target, &after, &after, plan.virtualAware);
  const auto mode = read_mode(device_);
  if (mode && display_mode_equal(*mode, plan.target) &&
      display_source_targets(device_) == plan.targets) {
    return "matched";
  }
  restoreMode();
  return "failed";
}

// The change answered success and left something else than it was asked for: another source
// size, another scaling, or a desktop image that does not fit its source. That is journalled and
// put back; what a put-back does not undo stays this lease's change.
std::string DisplayModeLease::putTopologyBack(const DisplayFitPlan& plan,
                                              const DisplayTopology& reached, bool sizeTook) {
  const DisplayPathEntry& expected = *plan.expectedPath;
  const DisplayPathEntry entry = display_path_entry(reached);
  // If anything beyond size and scaling differs, the path is no longer the one in the plan, and it
  // is left alone.
  if (!same_path_resized(entry, expected)) return "failed";
  // What it left is journalled first, so that the watchdog can put that back too.
  const auto shown = read_mode(device_);
  recordChange(plan.current, shown.value_or(plan.target), &expected, &entry, plan.virtualAware);
  DisplayTopology again = reached;
  const DWORD width = sizeTook ? plan.current.dmPelsWidth : expected.sourceWidth;
  const DWORD height = sizeTook ? plan.current.dmPelsHeight : expected.sourceHeight;
  // The call's own answer is not used; the topology captured next decides whether the put-back
  // worked. Each way out of this method reports "failed", because the requested change was not
  // reached even when the old state is back.
  again.apply(width, height, static_cast<DISPLAYCONFIG_SCALING>(expected.scaling), true);
  const auto back = capture_display_topology(device_, plan.virtualAware);
  if (!back) return "failed";
  const DisplayPathEntry left = display_path_entry(*back);
  if (back->sourceModeMatches() && left == expected) {
    forgetUnusedRecord();
    return "failed";
  }
  // Not put back: what the display shows now is this lease's change, to be undone by the next
  // restore or by the watchdog.
  const auto now = read_mode(device_);
  if (!now || left == expected || !same_path_resized(left, expected)) return "failed";
  recordChange(plan.current, *now, &expected, &left, plan.virtualAware);
  virtualAware_ = plan.virtualAware;
  if (!savedPath_) savedPath_ = expected;
  if (!changed_) savedMode_ = plan.current;
  appliedPath_ = left;
  appliedMode_ = *now;
  changed_ = true;
  savedTargets_ = plan.targets;
  return "failed";
}

std::string DisplayModeLease::changeWithWindows(const DisplayFitPlan& plan) {
  // Windows is asked first whether it would accept the mode, before anything is saved or
  // journalled.
  if (change_display_mode(device_, plan.target, CDS_TEST) != DISP_CHANGE_SUCCESSFUL)
    return "unavailable";
  if (!changed_) savedMode_ = plan.current;
  if (!plan.restore && !recordChange(plan.current, plan.target)) return "failed";
  if (!stillAsPlanned(plan) || !sameMonitor(plan)) {
    forgetUnusedRecord();
    return "unavailable";
  }
  // A temporary change: Windows itself goes back to the stored mode after a restart.
  if (change_display_mode(device_, plan.target, plan.restore ? 0 : CDS_FULLSCREEN) !=
      DISP_CHANGE_SUCCESSFUL) {
    forgetUnusedRecord();
    return "failed";
  }
  savedTargets_ = plan.targets;
  appliedMode_ = plan.target;
  changed_ = true;
  const auto mode = readModeAfterChange(plan.current, plan.target);
  const bool sameTargets = display_source_targets(device_) == plan.targets;
  if (mode && sameTargets && display_mode_equal(*mode, plan.target)) {
    // The mode as read back is stored, because later ownership checks compare the display with it.
    appliedMode_ = *mode;
    if (plan.restore) {
      record_.close(/*kept=*/true);
      changed_ = false;
    } else {
      recordChange(*mode, *mode);
    }
    return plan.result;
  }
  // A display that still reads the mode from before may yet show the new one: that reading is not
  // somebody else's choice, which putting back would leave alone and forget the change.
  const bool lagging = mode && display_mode_equal(*mode, plan.current);
  // The change answered success and left another mode: that one is this lease's to put back, and
  // the watchdog's too.
  if (mode && !lagging && sameTargets && !display_mode_equal(*mode, savedMode_)) {
    appliedMode_ = *mode;
    recordChange(plan.target, *mode);
  }
  restoreModeFrom(lagging ? mode : std::nullopt);
  return "failed";
}

std::string DisplayModeLease::restoreMode() { return restoreModeFrom(std::nullopt); }

// The result tells what became of the claim: "failed" keeps changed_ set so that a later call can
// try again, "unavailable" means the change was given up through dismiss, and "restored" means
// nothing is left to undo. stillShown is an extra mode to accept as this lease's, for a display
// that is slow to show the new one.
std::string DisplayModeLease::restoreModeFrom(const std::optional<DEVMODEW>& stillShown) {
  if (!changed_) return "restored";
  const DisplaySourceTargets targets = display_source_targets(device_);
  const auto mode = read_mode(device_);
  if (targets.targets.empty() || !mode) return "failed";
  if (!(targets == savedTargets_)) {
    dismiss();
    return "unavailable";
  }
  const std::wstring path = monitor_device_path(targets);
  if (!monitorPath_.empty()) {
    // An unreadable monitor path does not prove that the monitor was swapped, so the change is
    // kept for another attempt.
    if (path.empty()) return "failed";
    if (path != monitorPath_) {
      dismiss();
      return "unavailable";
    }
  }
  const bool ours = display_mode_equal(*mode, appliedMode_) ||
                    (stillShown && display_mode_equal(*mode, *stillShown));
  DEVMODEW shown = *mode;
  // After a path change a differing mode does not settle the question yet; the path comparison
  // further down decides with it.
  if (!appliedPath_ && !ours) {
    // Somebody else changed the mode since: theirs stays.
    const bool back = display_mode_equal(*mode, savedMode_);
    dismiss();
    return back ? "restored" : "unavailable";
  }
  if (changedByHold_) {
    if (!hold_ || !hold_->revertIfChanged()) return "failed";
    changed_ = false;
    changedByHold_ = false;
    hold_.reset();
    return "restored";
  }
  if (appliedPath_) {
    const auto topology = capture_display_topology(device_, virtualAware_);
    if (!topology) return "failed";
    // If the saved path is already back, nothing is applied. Otherwise path, source mode and
    // desktop mode must all be this lease's before it is edited, so that somebody else's
    // arrangement is not overwritten.
    if (!(display_path_entry(*topology) == *savedPath_)) {
      if (!topology->sourceModeMatches() || !(display_path_entry(*topology) == *appliedPath_) ||
          !ours) {
        dismiss();
        return "unavailable";
      }
      DisplayTopology edited = *topology;
      if (!edited.apply(savedPath_->sourceWidth, savedPath_->sourceHeight,
                        static_cast<DISPLAYCONFIG_SCALING>(savedPath_->scaling), true)) {
        return "failed";
      }
    }
    const auto after = capture_display_topology(device_, virtualAware_);
    const auto now = read_mode(device_);
    if (!after || !after->sourceModeMatches() || !(display_path_entry(*after) == *savedPath_) ||
        !now) {
      // A change that answered success and left another source size is still this lease's.
      if (after && now) {
        const DisplayPathEntry entry = display_path_entry(*after);
        if (!(entry == *appliedPath_) && same_path_resized(entry, *savedPath_)) {
          recordChange(appliedMode_, *now, &*appliedPath_, &entry, virtualAware_);
          appliedPath_ = entry;
          appliedMode_ = *now;
        }
      }
      return "failed";
    }
    appliedPath_.reset();
    savedPath_.reset();
    // The path is back, but the mode can still differ from the saved one, in its frequency for
    // instance. Taking the current mode as the applied one lets a later restore recognise it as
    // this lease's if the Windows call below fails.
    appliedMode_ = *now;
    shown = *now;
    if (display_mode_equal(*now, savedMode_)) {
      record_.close(/*kept=*/true);
      changed_ = false;
      return "restored";
    }
  }
  return restoreWithWindows(shown);
}

// Success needs both the saved mode and the same targets on reading back. Otherwise changed_ stays
// set and the record stays open for another attempt.
std::string DisplayModeLease::restoreWithWindows(const DEVMODEW& shown) {
  if (change_display_mode(device_, savedMode_, 0) != DISP_CHANGE_SUCCESSFUL) return "failed";
  const auto now = readModeAfterChange(shown, savedMode_);
  if (now && display_mode_equal(*now, savedMode_) &&
      display_source_targets(device_) == savedTargets_) {
    record_.close(/*kept=*/true);
    changed_ = false;
    return "restored";
  }
  return "failed";
}

// Normally scale goes back first and then the mode, and the mode is tried even if the scale
// failed. "failed" outranks "unavailable" in the combined result, so the caller learns that
// something may still need undoing. A virtual display whose baseline has a nonzero reportedStep
// takes the opposite order.
std::string DisplayModeLease::restore() {
  const auto& baseline = dpiLease_.baseline();
  if (changed_ && baseline && baseline->reportedStep != 0 && isVirtualDisplay()) {
    const DisplayDpiPlan plan =
        plan_display_dpi(dpiLease_, "", std::nullopt, std::nullopt, std::nullopt);
    if (!plan.planned) {
      // Only the mode can be put back without a plan, so even a successful mode restore is
      // reported as "unavailable".
      return restoreMode() == "failed" ? "failed" : "unavailable";
    }
    if (plan.current && plan.baseline && plan.baseline->reportedStep != 0) {
      std::string mode = restoreMode();
      if (mode != "restored") return mode;
      // The scale lease is given the planned current state before its own restore, and this
      // happens only once the mode is back.
      dpiLease_.observe(*plan.current);
      return dpiLease_.restore();
    }
  }
  const std::string dpi = dpiLease_.restore();
  const std::string mode = restoreMode();
  if (dpi == "failed" || mode == "failed") return "failed";
  if (dpi == "unavailable" || mode == "unavailable") return "unavailable";
  return "restored";
}

// Gives up the change without undoing it. The record is closed as kept, so the mode on show stays,
// and the hold is told to forget its trial before it is destroyed.
void DisplayModeLease::dismiss() {
  record_.close(/*kept=*/true);
  if (hold_) hold_->forget();
  hold_.reset();
  savedPath_.reset();
  appliedPath_.reset();
  changed_ = false;
  changedByHold_ = false;
}

bool DisplayModeLease::setVirtualDpi(const DisplayDpiState& expected, std::int32_t percent) {
  if (!is_expected_input_desktop() || !isVirtualDisplay()) return false;
  const auto raw = read_display_dpi_state(device_);
  // The steps must be exactly those the caller planned with, and the current one must still lie
  // outside the range; otherwise the scale has moved since and is not touched.
  if (!raw || !same_dpi_display(*raw, expected) || !over_range_dpi(*raw) ||
      raw->minimumStep != expected.minimumStep || raw->currentStep != expected.currentStep ||
      raw->maximumStep != expected.maximumStep) {
    return false;
  }
  const auto step = dpi_step_of(*raw, percent);
  if (!step || !set_display_dpi_step(*raw, *step)) return false;
  // Waits up to 15 times 20 ms, about 300 ms, for the new step to show. A range that has become
  // valid settles the answer by its percentage. The old step still out of range means keep
  // waiting, while a different one out of range means that something else changed it.
  for (int poll = 0; poll < kVirtualDpiPolls; ++poll) {
    const auto now = read_display_dpi_state(device_);
    if (!now || !same_dpi_display(*now, expected)) return false;
    if (valid_dpi_range(*now)) return dpi_percent(*now) == percent;
    if (!over_range_dpi(*now) || now->currentStep != raw->currentStep) return false;
    std::this_thread::sleep_for(kVirtualDpiPollInterval);
  }
  return false;
}

}  // namespace pelmar
