/*
 * Turns a requested size and scale into a plan for the display as it stands, then carries that
 * plan out through the lease. plan_display_fit is the entry for planning: it takes the mode half
 * from plan_mode_fit and adds the DPI half. A plan carries a snapshot of the current mode and
 * targets, and applyFit refuses to start once the display no longer matches it. applyFit then
 * changes DPI and mode in the order the plan names, retries through the topology stages where that
 * is allowed, and leaves the DPI half to one of two finishing functions. reapplyFit brings a
 * remembered fit back on a virtual display.
 */
#include "display/fit_planning.h"

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "base/process.h"
#include "display/dpi_query.h"

namespace pelmar {
namespace {

// Bounds the enumeration in list_display_modes, so that a driver which never reports an end cannot
// keep it running. Numbers 0 to 4095 are asked for, 4096 modes at the most.
constexpr DWORD kLastModeNumber = 4095;
// The largest request that a generic monitor is stretched to.
constexpr std::int32_t kMaxFittedWidth = 4096;
constexpr std::int32_t kMaxFittedHeight = 3200;

// Compared as a prefix without regard to case, since what follows the last # differs between
// monitors.
constexpr std::wstring_view kGenericMonitorPath = LR"(\\?\DISPLAY#Default_Monitor#)";

// Works on a copy and leaves dmFields alone, so a caller that wants only the size to count has to
// set the fields itself.
DEVMODEW with_size(DEVMODEW mode, std::int32_t width, std::int32_t height) {
  mode.dmPelsWidth = static_cast<DWORD>(width);
  mode.dmPelsHeight = static_cast<DWORD>(height);
  return mode;
}

// Writes to the plan only on success, so a caller can offer one candidate after another with the
// same plan.
bool try_candidate_mode(DisplayFitPlan& plan, DEVMODEW candidate, const std::wstring& device) {
  // The position is pinned to the present one, so that a new size does not also ask for another
  // place on the desktop.
  candidate.dmFields |= DM_POSITION;
  candidate.dmPosition = plan.current.dmPosition;
  // A candidate equal to the current mode is not put to the driver: it counts as matched, with no
  // change needed.
  const bool differs = !display_mode_equal(candidate, plan.current);
  if (differs) {
    // The call takes a pointer to non-const data and needs dmSize set. CDS_TEST only asks whether
    // the mode would be accepted and does not switch to it.
    DEVMODEW copy = candidate;
    copy.dmSize = sizeof(copy);
    if (ChangeDisplaySettingsExW(device.c_str(), &copy, nullptr, CDS_TEST, nullptr) !=
        DISP_CHANGE_SUCCESSFUL) {
      return false;
    }
  }
  plan.target = candidate;
  plan.changeNeeded = differs;
  plan.result = "matched";
  return true;
}

bool try_mode_size(DisplayFitPlan& plan, std::int32_t width, std::int32_t height,
                   const std::wstring& device) {
  DEVMODEW candidate = with_size(plan.current, width, height);
  // Rate and depth copied from the current mode are left out of the fields, so they are not part
  // of what is asked for.
  candidate.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_POSITION;
  return try_candidate_mode(plan, candidate, device);
}

std::optional<DEVMODEW> read_mode(const std::wstring& device) {
  DEVMODEW mode;
  if (!current_display_mode(device, mode)) return std::nullopt;
  return mode;
}

// Run again before each new attempt in applyFit, because the user or another program can change
// the display between planning and applying. The mode is checked for presence before it is
// compared.
bool still_as_planned(const DisplayModeLease& lease, const DisplayFitPlan& plan) {
  const auto mode = read_mode(lease.device());
  return is_expected_input_desktop() && mode && display_mode_equal(*mode, plan.current) &&
         display_source_targets(lease.device()) == plan.targets;
}

// A topology plan holds only while the display still shows the path it was made from.
bool still_shows_path(const DisplayModeLease& lease, const DisplayFitPlan& plan) {
  // Without an expected path the plan did not come from planTopologyFit and there is nothing to
  // compare. Otherwise the capture uses the plan's own virtualAware, so that like is compared with
  // like.
  if (!plan.expectedPath) return true;
  const auto topology = capture_display_topology(lease.device(), plan.virtualAware);
  return topology && display_path_entry(*topology) == *plan.expectedPath;
}

}  // namespace

// The last field marks the size as filled in. It is set without checking the numbers.
ModeSize mode_size_of(const DEVMODEW& mode) {
  return {static_cast<std::int32_t>(mode.dmPelsWidth),
          static_cast<std::int32_t>(mode.dmPelsHeight),
          static_cast<std::int32_t>(mode.dmDisplayFrequency),
          static_cast<std::int32_t>(mode.dmBitsPerPel),
          static_cast<std::int32_t>(mode.dmDisplayOrientation),
          true};
}

// All the conditions must hold together: a forced friendly name, no valid EDID ids, an HDMI or
// external DisplayPort output, and the generic path. An embedded panel fails even with the generic
// path.
bool is_generic_monitor_name(const DISPLAYCONFIG_TARGET_DEVICE_NAME& name) {
  const std::wstring_view path = name.monitorDevicePath;
  const auto lower = [](wchar_t c) { return std::towlower(c); };
  return name.flags.friendlyNameForced && !name.flags.edidIdsValid &&
         (name.outputTechnology == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI ||
          name.outputTechnology == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL) &&
         path.size() >= kGenericMonitorPath.size() &&
         std::ranges::equal(path.substr(0, kGenericMonitorPath.size()), kGenericMonitorPath, {},
                            lower, lower);
}

// Accepts only a single available target whose source sits at the desktop origin, which is where
// Windows places the primary display. The target's name is queried after these cheaper checks.
bool DisplayFitPlan::isGenericMonitor() const {
  const DisplayFitPlan& plan = *this;
  if (!plan.targets.available || plan.targets.targets.size() != 1 ||
      plan.current.dmPosition.x != 0 || plan.current.dmPosition.y != 0) {
    return false;
  }
  const auto name = display_target_name(plan.targets.targets.front());
  return name && is_generic_monitor_name(*name);
}

// Gives the percent itself unless one of the two references applies. plan_display_fit sets
// byReference or the reference size, not both.
double dpi_scale_for(const DisplayFitPlan& plan, const DEVMODEW& mode) {
  const double p = plan.scalePercent;
  const double width = mode.dmPelsWidth;
  const double height = mode.dmPelsHeight;
  // The smaller ratio wins, so the scale grows only as far as both sides allow. 150 percent on
  // 2560x1440 gives min(1.25, 1.25) * 150 = 187.5. At exactly 100 percent this branch is passed
  // over.
  if (plan.byReference && p > 100 && width > 0 && height > 0)
    return std::min(height / 1152, width / 2048) * p;
  // Here the larger ratio wins: 150 percent for a 1024x1024 reference on a 2048x1536 mode gives
  // max(1.5, 2) * 150 = 300.
  if (plan.referenceWidth > 0 && plan.referenceHeight > 0)
    return std::max(height / plan.referenceHeight, width / plan.referenceWidth) * p;
  return p;
}

// The two vectors are filled in step, so an index found by searching sizes also picks the full
// mode in modes. The first number Windows refuses ends the list; a device without modes gives an
// empty one.
DisplayModeList list_display_modes(const std::wstring& device) {
  DisplayModeList list;
  for (DWORD number = 0; number <= kLastModeNumber; ++number) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(device.c_str(), number, &mode, 0)) break;
    list.modes.push_back(mode);
    list.sizes.push_back(mode_size_of(mode));
  }
  return list;
}

// Tries the stages from firstStage to 4 and fills the plan with the first that passes. A continue
// moves on to the next stage, while a return of false gives up because the display is not in the
// state the plan assumes. The plan is untouched when the result is false.
bool DisplayModeLease::planTopologyFit(DisplayFitPlan& plan, const ModeSize& fitted, std::int32_t w,
                                       std::int32_t h, std::int32_t firstStage) {
  DisplayModeLease& lease = *this;
  const std::int32_t evenW = even_down(w);
  const std::int32_t evenH = even_down(h);
  for (std::int32_t stage = std::max(firstStage, 0); stage <= 4; ++stage) {
    // Stages 0 and 2 aim at the full request, the others at the fitted size. Stages 2 and 3
    // capture the topology as virtual aware; 0, 1 and 4 do not.
    const bool aware = stage == 2 || stage == 3;
    const bool fullRequest = stage == 0 || stage == 2;
    // The full request is worth trying first only when the fit loses height. For 2560x1600 fitted
    // to 1728x1080, stage 0 tries 2560x1600 and stage 1 tries 1728x1080.
    if (stage == 0 && fitted.height >= h) continue;
    // Stage 2 would ask for the same size as stage 3, so it is left to that one.
    if (stage == 2 && evenW == fitted.width && evenH == fitted.height) continue;
    // A topology already in effect keeps its kind: stages with the other virtual awareness are
    // passed over.
    if (lease.topologyInEffect() && lease.virtualAware() != aware) continue;
    const std::int32_t width = fullRequest ? evenW : fitted.width;
    const std::int32_t height = fullRequest ? evenH : fitted.height;
    // Rounding down to even numbers can bend the shape, so the final size is measured against the
    // request's exact ratio.
    if (!in_window(width, height) ||
        aspect_error(width, height, static_cast<double>(w) / h) >= kAspectTolerance) {
      continue;
    }
    // From stage 2 on, the display must have one available target and no virtual output, and the
    // captured topology must hold a single path.
    if (stage >= 2) {
      const DisplaySourceTargets targets = display_source_targets(lease.device());
      if (lease.virtualOutput() || targets.targets.size() != 1 || !targets.available) continue;
    }
    auto topology = capture_display_topology(lease.device(), aware);
    if (!topology || !topology->sourceModeMatches()) continue;
    if (stage >= 2 && topology->config.paths.size() != 1) continue;
    const DisplayPathEntry entry = display_path_entry(*topology);
    // The captured source no longer has the size of plan.current, so the snapshot is out of date
    // and later stages could not rely on it either.
    if (entry.sourceWidth != plan.current.dmPelsWidth ||
        entry.sourceHeight != plan.current.dmPelsHeight) {
      return false;
    }
    // With a topology in effect, the path must still be the one the lease applied. A different one
    // means that something else has changed it since.
    if (lease.topologyInEffect() && !(entry == *lease.appliedPath())) return false;
    // A first virtual aware change starts only from a path whose active size equals its source
    // size, that is, one not already being scaled.
    if (aware && !lease.topologyInEffect() &&
        (entry.activeWidth != entry.sourceWidth || entry.activeHeight != entry.sourceHeight)) {
      continue;
    }
    // Centred without scaling, the picture has to fit into the active size: a 1728x1080 picture
    // fits 1920x1080, but not 1600x900.
    if (stage == 4 && (static_cast<std::int32_t>(entry.activeWidth) < width ||
                       static_cast<std::int32_t>(entry.activeHeight) < height)) {
      continue;
    }
    const std::uint32_t scaling = stage <= 1   ? DISPLAYCONFIG_SCALING_ASPECTRATIOCENTEREDMAX
                                  : stage == 4 ? DISPLAYCONFIG_SCALING_CENTERED
                                               : entry.scaling;
    const bool needed = static_cast<std::int32_t>(entry.sourceWidth) != width ||
                        static_cast<std::int32_t>(entry.sourceHeight) != height;
    // When the source already has the wanted size nothing is applied and the plan says that no
    // change is needed. A refusal moves on to the next stage.
    if (needed &&
        !topology->apply(width, height, static_cast<DISPLAYCONFIG_SCALING>(scaling), false)) {
      continue;
    }
    plan.target = with_size(plan.current, width, height);
    plan.singlePath = stage > 1;
    // still_shows_path compares this entry later, and applyFit resumes at the stage after the
    // recorded one if this one fails.
    plan.expectedPath = entry;
    plan.stage = stage;
    plan.scaling = scaling;
    plan.virtualAware = aware;
    plan.changeNeeded = needed;
    plan.result = "matched";
    return true;
  }
  return false;
}

// Picks the mode half of a plan. The early checks settle requests that need no search, then
// undoing is handled, and only then are sizes tried, in an order that depends on the kind of
// display. Failure is told through plan.result, so callers must read it before they use the
// target.
DisplayFitPlan plan_mode_fit(DisplayModeLease& lease, std::int32_t w, std::int32_t h, bool enabled,
                             std::string_view uiScale, bool scaleWithoutFit,
                             bool allowCustomDisplay) {
  DisplayFitPlan plan;
  const std::wstring& device = lease.device();
  // Scaling without a fit excludes a fit in the same request and needs a known scale word.
  if (scaleWithoutFit && (enabled || !is_ui_scale_word(uiScale))) {
    plan.result = "unavailable";
    return plan;
  }
  const auto current = read_mode(device);
  if (!current) return plan;
  plan.current = *current;
  plan.targets = display_source_targets(device);
  const std::size_t targets = plan.targets.targets.size();
  if (targets == 0) {
    plan.result = "unavailable";
    return plan;
  }
  // A mode or a set of targets other than the lease left behind means that something else has
  // changed the display. The lease is dismissed instead of planning from its saved mode.
  if (lease.changed() && (!display_mode_equal(*current, lease.appliedMode()) ||
                          !(plan.targets == lease.savedTargets()))) {
    lease.dismiss();
    plan.result = "unavailable";
    return plan;
  }
  // With nothing to undo the answer is given before the desktop check, so it does not depend on
  // which desktop has the input.
  if (!enabled && !scaleWithoutFit && !lease.changed()) {
    plan.result = "restored";
    return plan;
  }
  if (!is_expected_input_desktop()) {
    plan.result = "unavailable";
    return plan;
  }
  // A source shown on several targets takes no scale. A request without a scale word goes on and
  // is served from the listed modes below.
  if (targets >= 2 && (scaleWithoutFit || !uiScale.empty())) {
    plan.result = "mirrored";
    return plan;
  }
  // Aims at the saved mode, or at the current one if the lease changed nothing. A topology in
  // effect needs undoing even when the modes compare equal, since the mode does not describe the
  // path.
  const auto undo = [&](const char* result) {
    plan.target = lease.changed() ? lease.savedMode() : *current;
    plan.restore = lease.changed();
    plan.viaHold = lease.changedByHold();
    plan.changeNeeded = lease.topologyInEffect() || !display_mode_equal(*current, plan.target);
    plan.result = result;
    return plan;
  };
  if (!enabled && !scaleWithoutFit) return undo("restored");
  if (scaleWithoutFit) return undo("matched");

  // Sizes are fitted to the mode from before the lease's change, so repeated fits do not shrink
  // step by step. After 1920x1080 became 1542x1080, the next request is again fitted to 1920x1080.
  const DEVMODEW& baseMode = lease.changed() ? lease.savedMode() : *current;
  const ModeSize base = mode_size_of(baseMode);
  plan.result = "unavailable";
  if (!landscape_request(w, h)) return plan;
  const bool virtualDisplay = targets == 1 && lease.isVirtualDisplay();
  const bool group = targets >= 2 || virtualDisplay;
  const ModeSize fitted = fitted_size(w, h, base, uiScale);
  // Set only for a single display that is not virtual. applyFit needs a requested width above zero
  // for its topology retry, so group plans stay out of it.
  if (!group) {
    plan.requestedWidth = w;
    plan.requestedHeight = h;
  }
  // While a topology is in effect the next fit must come from the topology too; the mode searches
  // below are not used.
  if (lease.topologyInEffect()) {
    if (fitted.valid) lease.planTopologyFit(plan, fitted, w, h, 0);
    return plan;
  }
  const double aspect = static_cast<double>(w) / h;
  // The slack of 0.2 percent absorbs rounding in mode sizes: 1366x768 is 1.7786, a little wider
  // than 1.7778 for 1920x1080, but within 1.7813. A 2560x1080 request at 2.37 is clearly wider.
  const bool narrower = aspect <= (static_cast<double>(base.width) / base.height) * 1.002;
  // Only a display without its own description takes wider shapes than its panel.
  const bool stretch =
      narrower || (!group && fitted.valid && fitted.height < h && w <= kMaxFittedWidth &&
                   h <= kMaxFittedHeight && plan.isGenericMonitor());
  // Searches for modes taller than the fit, which helps only if the fit has fewer rows than the
  // request; a virtual display is searched in any case.
  const bool listed =
      fitted.valid && !lease.changedByHold() && stretch && (fitted.height < h || virtualDisplay);
  DisplayModeList list;
  bool haveList = false;
  if (group || listed) {
    list = list_display_modes(device);
    haveList = true;
  }
  if (listed) {
    std::vector<ModeSize> sizes = list.sizes;
    std::vector<DEVMODEW> modes = list.modes;
    // Two sizes that need not be in the list join the candidates: the request itself and the base
    // grown to the request's shape, such as 1920x1200 for 2560x1600 on 1920x1080. Both vectors
    // grow together to keep the indexes equal.
    if (!group) {
      DEVMODEW asked = with_size(*current, even_down(w), even_down(h));
      asked.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
      modes.push_back(asked);
      sizes.push_back(mode_size_of(asked));
      const ModeSize sized = fit_display_size(w, h, base);
      if (sized.valid) {
        DEVMODEW at = with_size(*current, sized.width, sized.height);
        at.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
        modes.push_back(at);
        sizes.push_back(sized);
      }
    }
    // The order comes from the ranking and the first mode the driver accepts ends the search.
    for (const std::size_t index : ranked_candidates(sizes, base, fitted.height, w, h, !group)) {
      if (try_candidate_mode(plan, modes[index], device)) return plan;
    }
  }
  // A group ends here with or without a match. Custom sizes and the topology are not tried for it.
  if (group) {
    const auto index = nearest_listed_mode(list.sizes, w, h, base, uiScale);
    if (index) try_candidate_mode(plan, list.modes[*index], device);
    return plan;
  }
  if (allowCustomDisplay && fitted.valid) {
    DisplayModeHold& hold = lease.holdForPlanning();
    // A lease changed by other means than the hold skips this route and goes on to the listed
    // modes. A trial already active is used as it is, without preparing the hold again.
    if (!lease.changed() || lease.changedByHold()) {
      if (hold.trialActive() || hold.prepare(baseMode)) {
        // A shape wider than the panel first at the full request, with the fit as fallback.
        const bool whole =
            stretch && fitted.height < h && w <= kMaxFittedWidth && h <= kMaxFittedHeight;
        if (whole) {
          plan.target = with_size(*current, even_down(w), even_down(h));
          plan.fallback = fitted;
        } else {
          plan.target = with_size(*current, fitted.width, fitted.height);
        }
        // The target is not probed with CDS_TEST here. If it is refused later, applyFit plans
        // again without custom displays.
        plan.viaHold = true;
        plan.requestedWidth = w;
        plan.requestedHeight = h;
        plan.changeNeeded = !display_mode_equal(plan.target, *current);
        plan.result = "matched";
        return plan;
      }
      // A display changed by the hold does not go on to ordinary modes; the result stays
      // unavailable.
      if (lease.changedByHold()) return plan;
    }
  } else if (lease.changedByHold()) {
    return plan;
  }
  if (!haveList) list = list_display_modes(device);
  const ModeSize now = mode_size_of(*current);
  // The right shape is enough: a current 1280x720 already serves a 1920x1080 request, so the mode
  // is kept although the size differs.
  if (aspect_error(now.width, now.height, aspect) < kAspectTolerance) {
    plan.target = *current;
    plan.changeNeeded = false;
    plan.result = "matched";
    return plan;
  }
  // A copy, because the loop below crosses out refused modes in it while list.modes stays intact.
  std::vector<ModeSize> sizes = list.sizes;
  auto best = best_listed_mode(sizes, w, h, now);
  const ModeSize sized = fit_display_size(w, h, now);
  const auto errorOf = [&](const ModeSize& m) { return aspect_error(m.width, m.height, aspect); };
  bool skipToListed = false;
  // When the fit covers the requested height, the exact sizes come before the list, unless a
  // listed mode has both the shape and the height.
  if (narrower && fitted.valid && fitted.height >= h) {
    if (best && sizes[*best].height >= h && errorOf(sizes[*best]) < kAspectTolerance) {
      skipToListed = true;
    } else {
      if (try_mode_size(plan, fitted.width, fitted.height, device)) return plan;
      const std::int32_t evenW = even_down(w);
      const std::int32_t evenH = even_down(h);
      // Even numbers above 958 and 598 start at 960x600. The fitted size is not tried a second
      // time.
      if (evenW > 958 && evenH > 598 && !(evenW == fitted.width && evenH == fitted.height) &&
          aspect_error(evenW, evenH, aspect) < kAspectTolerance &&
          try_mode_size(plan, evenW, evenH, device)) {
        return plan;
      }
    }
  }
  bool triedSized = false;
  if (!skipToListed && sized.valid) {
    // The computed size is skipped when a listed mode has the right shape and its error is at most
    // 0.001 larger.
    if (!(best && errorOf(sizes[*best]) < kAspectTolerance &&
          errorOf(sizes[*best]) <= errorOf(sized) + 0.001)) {
      triedSized = true;
      if (try_mode_size(plan, sized.width, sized.height, device)) return plan;
    }
  }
  while (best && errorOf(sizes[*best]) < kAspectTolerance) {
    if (try_candidate_mode(plan, list.modes[*best], device)) return plan;
    // A width of zero takes the refused mode out of the next search. Without it the same index
    // would come back and the loop would not end.
    sizes[*best].width = 0;
    best = best_listed_mode(sizes, w, h, now);
  }
  if (fitted.valid) {
    // The last attempts: the fitted size, unless the same size has just been refused, and then the
    // topology from its first stage.
    if (!(triedSized && sized == fitted) &&
        try_mode_size(plan, fitted.width, fitted.height, device)) {
      return plan;
    }
    lease.planTopologyFit(plan, fitted, w, h, 0);
  }
  return plan;
}

// A scalePercent of zero means a scale by word, anything else a scale in percent. Both branches
// plan the mode first and then split the outcome into modeChange and the DPI part, with
// changeNeeded covering either.
DisplayFitPlan plan_display_fit(DisplayModeLease& lease, const DisplayFitRequest& request,
                                bool mobileSlider) {
  const bool enabled = request.enabled;
  const bool scaleOnly = request.scaleWithoutFit;
  const std::string& word = request.uiScale;
  if ((enabled || scaleOnly) && lease.captureGuard()) {
    DisplayFitPlan plan;
    plan.result = "unavailable";
    return plan;
  }
  if (request.scalePercent == 0) {
    const bool wanted = enabled || scaleOnly;
    const DisplayDpiPlan dpi = lease.planDpi(wanted ? word : "", wanted, std::nullopt);
    const bool haveStates = dpi.current && dpi.baseline;
    // These cases allow the DPI to be planned after the mode change, when finish_dpi_after works
    // it out anew. They need both the current state and the baseline from now to compare with.
    const bool dpiLater =
        (haveStates && dpi.baseline->reportedStep != 0 && lease.isVirtualDisplay()) ||
        (enabled && (!word.empty() || lease.storedFit()) &&
         (!lease.changed() || lease.storedFit()) && haveStates);
    if (!dpi.planned && !dpiLater) {
      DisplayFitPlan plan;
      plan.result = "unavailable";
      return plan;
    }
    DisplayFitPlan plan =
        plan_mode_fit(lease, request.width, request.height, enabled, word, scaleOnly, true);
    plan.guardCapture = wanted;
    if (plan.result != "matched" && plan.result != "restored") plan.changeNeeded = false;
    // Waiting makes sense only if the mode really changes. Otherwise the DPI plan made above has
    // to stand by itself, or the request is unavailable.
    if (dpiLater && plan.changeNeeded) {
      plan.uiScale = word;
      plan.dpiAfterMode = true;
    }
    if (dpi.planned || plan.dpiAfterMode) {
      plan.dpiPlan = dpi;
      plan.modeChange = plan.changeNeeded;
      plan.changeNeeded = plan.modeChange || dpi.changes;
    } else {
      plan.result = "unavailable";
      plan.changeNeeded = false;
    }
    return plan;
  }

  const std::int32_t percent = request.scalePercent;
  // Steps of 25 are accepted for every request, steps of 20 only without tabletScale. So 125
  // passes for both, 140 only without it, and 130 for neither.
  const bool multipleFits = percent % 25 == 0 || (!request.tabletScale && percent % 20 == 0);
  // Equal flags are refused: exactly one of fitting and scaling without a fit must be asked for.
  if (enabled == scaleOnly || percent < 100 || percent > 200 || !multipleFits ||
      request.width < kSmallestRequest || request.height < kSmallestRequest) {
    DisplayFitPlan plan;
    plan.result = "unavailable";
    return plan;
  }
  DisplayFitPlan plan =
      plan_mode_fit(lease, request.width, request.height, enabled, "recommended", scaleOnly, true);
  if (plan.result != "matched" && plan.result != "restored") {
    plan.changeNeeded = false;
    return plan;
  }
  plan.guardCapture = true;
  // The scale below is computed from the target, so it must hold the mode that will be showing
  // even when nothing changes.
  if (!plan.changeNeeded) plan.target = plan.current;
  plan.scalePercent = percent;
  plan.byReference = mobileSlider && !request.tabletScale;
  if (request.tabletScale) {
    plan.referenceWidth = request.width;
    plan.referenceHeight = request.height;
  }
  // A first calculation, for the planned size. If the mode changes, finish_dpi_after repeats it
  // for the mode that was really set.
  const DisplayDpiPlan dpi = plan_display_dpi(lease.dpiLease(), "", std::nullopt, std::nullopt,
                                              dpi_scale_for(plan, plan.target));
  if (!dpi.planned || !dpi.current || !dpi.baseline) {
    DisplayFitPlan empty;
    empty.result = "unavailable";
    return empty;
  }
  plan.dpiPlan = dpi;
  plan.modeChange = plan.changeNeeded;
  plan.dpiAfterMode = plan.modeChange;
  plan.changeNeeded = plan.modeChange || dpi.changes;
  return plan;
}

namespace {

// Ends a run in which the DPI was applied before the mode. A failed mode change takes the DPI
// back; a DPI that cannot be confirmed takes both back, the mode first.
std::string finish_dpi_first(DisplayModeLease& lease, const DisplayFitPlan& plan,
                             const std::string& result) {
  DisplayDpiLease& dpi = lease.dpiLease();
  if (result == "matched" || result == "restored") {
    const bool shifted =
        plan.restore && plan.modeChange && plan.dpiPlan.restores && lease.isVirtualDisplay();
    if (dpi.confirm(plan.dpiPlan, shifted)) return result;
    if (plan.modeChange) lease.restoreMode();
    dpi.revert(plan.dpiPlan);
    return "failed";
  }
  dpi.revert(plan.dpiPlan);
  return result;
}

// Ends a run in which the mode came first. The DPI is worked out again for the new mode, and while
// the display no longer agrees with the plan the mode is put back and the result is failed.
std::string finish_dpi_after(DisplayModeLease& lease, const DisplayFitPlan& plan,
                             const std::string& result) {
  if (result != "matched" && !(plan.restore && result == "restored")) return result;
  DisplayDpiLease& dpi = lease.dpiLease();
  const auto putBack = [&] {
    if (lease.changed()) lease.restoreMode();
    return std::string("failed");
  };
  if (!is_expected_input_desktop() || !(display_source_targets(lease.device()) == plan.targets))
    return putBack();
  const bool onVirtual = lease.isVirtualDisplay();
  const DisplayDpiPlan& old = plan.dpiPlan;
  if (onVirtual && old.current &&
      (plan.scalePercent != 0 || lease.storedFit() ||
       (old.baseline && old.baseline->reportedStep != 0))) {
    dpi.observe(*old.current);
  }
  const std::optional<std::int32_t> base =
      old.baseline ? std::optional(dpi_percent(*old.baseline)) : std::nullopt;
  DisplayDpiPlan next;
  if (plan.scalePercent == 0) {
    next = old.restores ? lease.planDpi("", false, base) : lease.planDpi(plan.uiScale, true, base);
  } else {
    // The mode is read back because the one now showing can differ from the planned target, for
    // instance after a fallback size.
    DEVMODEW mode;
    if (!lease.currentMode(mode)) return putBack();
    next = plan_display_dpi(dpi, "", base, std::nullopt, dpi_scale_for(plan, mode));
  }
  if (!next.planned || !next.current || !old.current ||
      !same_dpi_display(*next.current, *old.current)) {
    return putBack();
  }
  // A virtual display must show the same full DPI state as at planning. For others the same
  // percent is enough.
  const bool agrees = onVirtual ? same_dpi_state(*next.current, *old.current)
                                : dpi_percent(*next.current) == dpi_percent(*old.current);
  if (!agrees) return putBack();
  if (onVirtual && old.baseline && old.baseline->reportedStep != 0) next.baseline = old.baseline;
  if (dpi.apply(next)) {
    const bool shifted = plan.restore && plan.modeChange && next.restores && onVirtual;
    if (dpi.confirm(next, shifted)) return result;
    if (plan.modeChange) lease.restoreMode();
    dpi.revert(next);
    return "failed";
  }
  // The DPI was refused, so the mode goes back as well. Unavailable tells that the earlier state
  // is in place again, failed that it could not be restored.
  const bool hadChange = lease.changed();
  const std::string restored = hadChange ? lease.restoreMode() : "restored";
  return !hadChange || restored == "restored" ? "unavailable" : "failed";
}

}  // namespace

// Checks the snapshot, deals with the DPI, changes the mode and then tries the other routes open
// to this plan. A plan without changes returns its own result at once.
std::string DisplayModeLease::applyFit(const DisplayFitPlan& plan) {
  DisplayModeLease& lease = *this;
  if (!plan.changeNeeded) return plan.result;
  if (plan.guardCapture && lease.captureGuard()) return "unavailable";
  if (!still_as_planned(lease, plan)) return "unavailable";
  DisplayDpiLease& dpi = lease.dpiLease();
  if (!plan.dpiAfterMode) {
    if (!dpi.apply(plan.dpiPlan)) return "unavailable";
  } else {
    // No DPI is applied yet. It is only checked to be as it was at planning, since the later
    // calculation starts from that state.
    const auto now = dpi.operations().query(lease.device());
    if (!plan.dpiPlan.current || !now || !same_dpi_display(*now, *plan.dpiPlan.current) ||
        dpi_percent(*now) != dpi_percent(*plan.dpiPlan.current) ||
        now->reportedStep != plan.dpiPlan.current->reportedStep) {
      return "unavailable";
    }
  }
  bool topologyFailed = false;
  // The mode itself may have nothing to change when only the scale does.
  DisplayFitPlan working = plan;
  // changeNeeded is also true for a plan that changes only the scale, so the mode step gets its
  // own flag instead.
  working.changeNeeded = plan.modeChange;
  std::string result = lease.changeMode(working, &topologyFailed);

  const bool retry =
      topologyFailed || (!plan.expectedPath && (result == "unavailable" || result == "failed"));
  if (retry && !plan.viaHold && !plan.restore && plan.modeChange && plan.requestedWidth > 0 &&
      still_as_planned(lease, plan)) {
    const ModeSize fitted =
        fitted_size(plan.requestedWidth, plan.requestedHeight,
                    mode_size_of(lease.changed() ? lease.savedMode() : plan.current), "");
    // A failed topology plan resumes one stage further, so failure at stage 1 continues with 2. A
    // plan that was no topology plan starts at 0. As the stage rises with each attempt, the loop
    // ends after stage 4.
    std::int32_t stage = plan.expectedPath ? plan.stage + 1 : 0;
    while (fitted.valid && (topologyFailed || !plan.expectedPath) && stage <= 4) {
      if (!still_as_planned(lease, plan) || !still_shows_path(lease, plan)) break;
      DisplayFitPlan next = plan;
      next.expectedPath.reset();
      if (!lease.planTopologyFit(next, fitted, plan.requestedWidth, plan.requestedHeight, stage)) {
        break;
      }
      // Cleared before each attempt, so that it tells of the latest one only.
      topologyFailed = false;
      result = lease.changeMode(next, &topologyFailed);
      stage = next.stage + 1;
      if (!topologyFailed) break;
    }
  }
  // A custom display the driver refused: the modes Windows can set instead.
  DisplayModeHold* hold = lease.hold();
  if (result == "unavailable" && plan.viaHold && !plan.restore && !lease.changed() &&
      (!hold || (!hold->trialActive() && !hold->recordArmed())) && still_as_planned(lease, plan)) {
    // Planned with custom displays turned off, so the hold cannot be chosen again. The new plan is
    // used only if it was made from the same mode and targets as the refused one.
    DisplayFitPlan windows =
        plan_mode_fit(lease, plan.requestedWidth, plan.requestedHeight, true, "", false, false);
    if (windows.targets == plan.targets && display_mode_equal(windows.current, plan.current))
      result = lease.changeMode(windows);
  }
  return plan.dpiAfterMode ? finish_dpi_after(lease, plan, result)
                           : finish_dpi_first(lease, plan, result);
}

namespace {

// A plan for a mode higher than the current one, for a scale that the current mode does not reach.
std::optional<DisplayFitPlan> larger_mode_plan(const DisplayModeLease& lease,
                                               const DisplayFitState& fit) {
  DisplayFitPlan plan;
  plan.targets = display_source_targets(lease.device());
  const auto current = read_mode(lease.device());
  // Only a single target in 32 bit colour and without rotation qualifies.
  if (plan.targets.targets.size() != 1 || !current || current->dmBitsPerPel != 32 ||
      current->dmDisplayOrientation != 0) {
    return std::nullopt;
  }
  const DisplayModeList list = list_display_modes(lease.device());
  const auto index = larger_listed_mode(list.sizes, mode_size_of(*current), fit.width, fit.height);
  if (!index) return std::nullopt;
  plan.current = *current;
  plan.target = list.modes[*index];
  plan.target.dmFields |= DM_POSITION;
  plan.target.dmPosition = current->dmPosition;
  plan.changeNeeded = true;
  plan.modeChange = true;
  plan.dpiAfterMode = true;
  plan.result = "matched";
  return plan;
}

}  // namespace

// Tries the least change first: the DPI alone, then a larger mode with the DPI after it. The fit
// stays stored in the lease even when this returns false.
bool DisplayModeLease::reapplyFit(const DisplayFitState& fit) {
  DisplayModeLease& lease = *this;
  if (!is_expected_input_desktop() || !lease.isVirtualDisplay()) return false;
  lease.storedFit() = fit;
  const DisplayDpiPlan dpi = lease.planDpi(fit.uiScale, true, std::nullopt);
  DisplayDpiLease& dpiLease = lease.dpiLease();
  if (dpi.planned) return dpiLease.apply(dpi) && dpiLease.confirm(dpi, false);
  const auto state = dpi.current ? dpi.current : read_display_dpi_state(lease.device());
  if (!state || fit.width == 0 || fit.height == 0) return false;

  if (!dpi.current && over_range_dpi(*state)) {
    if (largest_dpi_percent(*state) >= fit.dpiPercent)
      return lease.setVirtualDpi(*state, fit.dpiPercent);
    auto plan = larger_mode_plan(lease, fit);
    if (!plan) return false;
    // Read again just before the mode change, since the display may have changed while the modes
    // were listed.
    const auto before = read_display_dpi_state(lease.device());
    if (!before || !same_dpi_display(*before, *state) ||
        before->currentStep != state->currentStep || !over_range_dpi(*before)) {
      return false;
    }
    if (lease.changeMode(*plan) != "matched") return false;
    const auto after = read_display_dpi_state(lease.device());
    if (after && same_dpi_display(*after, *state) && over_range_dpi(*after) &&
        lease.setVirtualDpi(*after, fit.dpiPercent)) {
      return true;
    }
    // If the percent cannot be set directly on the new mode, an ordinary DPI plan gets a chance
    // before the mode is put back.
    const DisplayDpiPlan again = lease.planDpi(fit.uiScale, true, std::nullopt);
    if (again.planned && again.current && same_dpi_display(*again.current, *state) &&
        dpiLease.apply(again) && dpiLease.confirm(again, false)) {
      return true;
    }
    lease.restoreMode();
    return false;
  }
  // The range is valid but ends too low, say at 150 percent for a fit that needs 175. The larger
  // mode then goes through applyFit, which sets the DPI afterwards.
  if (dpi.baseline && valid_dpi_range(*state) && largest_dpi_percent(*state) < fit.dpiPercent) {
    auto plan = larger_mode_plan(lease, fit);
    if (!plan) return false;
    plan->uiScale = fit.uiScale;
    plan->dpiPlan = dpi;
    return lease.applyFit(*plan) == "matched";
  }
  return false;
}

}  // namespace pelmar
