#include "display/dpi_lease.h"

#include <stdexcept>

#include "display/display_topology.h"
#include "display/dpi_query.h"

namespace pelmar {
namespace {

DisplayDpiState with_step(DisplayDpiState state, std::int32_t step) {
  state.currentStep = step;
  return state;
}

// Shows the same scale, in the same form.
bool shows(const DisplayDpiState& now, const DisplayDpiState& expected) {
  return same_dpi_display(now, expected) && dpi_percent(now) == dpi_percent(expected) &&
         now.reportedStep == expected.reportedStep;
}

}  // namespace

DisplayDpiLease::DisplayDpiLease(std::wstring device, DisplayDpiOperations operations)
    : device_(std::move(device)), operations_(std::move(operations)) {
  if (!operations_.query) {
    operations_.query = query_display_dpi_state;
    operations_.apply = apply_display_dpi_percent;
    operations_.arm = [this](const std::wstring& name, const DisplayDpiState&) {
      DEVMODEW mode;
      return current_display_mode(name, mode) && record_.arm(name, mode);
    };
    operations_.record = [this](const DisplayDpiState& state, std::int32_t before,
                                std::int32_t set) {
      DisplayRecoveryState* view = record_.state();
      if (!view) return false;
      view->dpiState = state;
      view->dpiPercentBefore = before;
      view->dpiPercentSet = set;
      view->kind = static_cast<std::uint32_t>(RecoveryKind::dpi);
      return record_.save();
    };
    operations_.release = [this](bool kept) { record_.close(kept); };
  } else if (!operations_.apply || !operations_.arm || !operations_.record ||
             !operations_.release) {
    throw std::invalid_argument("Incomplete display DPI operations");
  }
}

DisplayDpiLease::~DisplayDpiLease() {
  try {
    restore();
  } catch (...) {
    // The watchdog below still puts the scale back.
  }
  if (operations_.release) operations_.release(/*kept=*/false);
}

bool DisplayDpiLease::arm(const DisplayDpiState& state) {
  if (armed_) return true;
  armed_ = operations_.arm(device_, state);
  return armed_;
}

void DisplayDpiLease::dismiss() {
  baseline_.reset();
  applied_.reset();
  basePercent_.reset();
  if (std::exchange(armed_, false)) operations_.release(/*kept=*/true);
}

DisplayDpiPlan plan_display_dpi(DisplayDpiLease& lease, std::string_view uiScale,
                                std::optional<std::int32_t> basePercent,
                                std::optional<std::int32_t> requestedPercent,
                                std::optional<double> fractionalPercent) {
  DisplayDpiPlan plan;
  if (uiScale.empty() && !lease.baseline_ && !requestedPercent && !fractionalPercent) return plan;
  plan.current = lease.operations_.query(lease.device_);
  if (!plan.current) {
    plan.planned = false;
    return plan;
  }
  if (lease.applied_ && !shows(*plan.current, *lease.applied_)) {
    // Somebody else changed the scale: it is theirs now.
    lease.dismiss();
    plan.planned = false;
    return plan;
  }
  plan.baseline = lease.baseline_ ? lease.baseline_ : plan.current;
  plan.restores = uiScale.empty() && !requestedPercent && !fractionalPercent;
  if (fractionalPercent) {
    requestedPercent = closest_dpi_percent(*plan.current, *fractionalPercent);
    if (!requestedPercent) {
      plan.planned = false;
      return plan;
    }
  }
  plan.basePercent = basePercent ? basePercent : lease.basePercent_;
  if (requestedPercent) {
    if (!valid_dpi_range(*plan.current) || !dpi_step_of(*plan.current, *requestedPercent)) {
      plan.planned = false;
      return plan;
    }
    plan.targetPercent = *requestedPercent;
  } else if (plan.restores) {
    plan.targetPercent = dpi_percent(*plan.baseline);
  } else {
    const std::int32_t base = plan.basePercent.value_or(dpi_percent(*plan.baseline));
    const auto chosen = choose_dpi_step(*plan.current, base, uiScale);
    if (!chosen) {
      plan.planned = false;
      return plan;
    }
    plan.targetPercent = *chosen;
  }
  plan.changes = plan.targetPercent != dpi_percent(*plan.current);
  return plan;
}

bool DisplayDpiLease::apply(const DisplayDpiPlan& plan) {
  if (!plan.planned) return false;
  if (!plan.current) return true;
  const auto now = operations_.query(device_);
  if (!now || !shows(*now, *plan.current)) return false;
  const std::int32_t startPercent = dpi_percent(*plan.current);

  if (!plan.changes) {
    if (plan.restores) {
      dismiss();
    } else if (!baseline_ && plan.baseline && plan.baseline->reportedStep != 0 &&
               dpi_percent(*plan.baseline) != dpi_percent(*now)) {
      baseline_ = plan.baseline;
      applied_ = now;
      basePercent_ = plan.basePercent;
    }
    return true;
  }

  if (!plan.baseline || !arm(*plan.baseline)) return false;
  if (!plan.restores && !operations_.record(*plan.baseline, startPercent, plan.targetPercent)) {
    if (!baseline_) dismiss();
    return false;
  }
  baseline_ = plan.baseline;
  basePercent_ = plan.basePercent;
  const std::int32_t target = plan.targetPercent;
  const std::int32_t targetStep = dpi_step_of(*now, target).value_or(now->currentStep);

  if (operations_.apply(*now, target)) {
    const auto reached = operations_.query(device_);
    if (!reached) {
      applied_ = with_step(*now, targetStep);
      return false;
    }
    applied_ = reached;
    if (!same_dpi_display(*reached, *now)) {
      dismiss();
      return false;
    }
    const std::int32_t shown = dpi_percent(*reached);
    if (shown == target) {
      if (plan.restores) {
        dismiss();
        return true;
      }
      operations_.record(*plan.baseline, target, target);
      return true;
    }
    if (shown != startPercent || startPercent == dpi_percent(*baseline_)) dismiss();
    return false;
  }

  auto reached = operations_.query(device_);
  if (reached && same_dpi_display(*reached, *now) && dpi_percent(*reached) == target) {
    if (plan.restores) {
      dismiss();
      return true;
    }
    // The set call failed and yet took: put it back.
    operations_.apply(*reached, startPercent);
  }
  reached = operations_.query(device_);
  if (reached) {
    applied_ = reached;
    const std::int32_t shown = dpi_percent(*reached);
    if (!same_dpi_display(*reached, *now) || (shown != startPercent && shown != target)) {
      dismiss();
      return false;
    }
  } else {
    applied_ = with_step(*now, targetStep);
  }
  if (baseline_ && same_dpi_display(*applied_, *baseline_) &&
      dpi_percent(*applied_) == dpi_percent(*baseline_)) {
    dismiss();
  }
  return false;
}

bool DisplayDpiLease::confirm(const DisplayDpiPlan& plan, bool allowShiftedStep) {
  if (!plan.planned) return false;
  if (!plan.current) return true;
  const auto now = operations_.query(device_);
  if (!now || !same_dpi_display(*now, *plan.current)) return false;
  if (dpi_percent(*now) == plan.targetPercent)
    return plan.changes || now->reportedStep == plan.current->reportedStep;
  if (allowShiftedStep && plan.restores) {
    const auto step = dpi_step_of(*plan.current, plan.targetPercent);
    return step && same_dpi_state(*now, with_step(*plan.current, *step));
  }
  return false;
}

bool DisplayDpiLease::revert(const DisplayDpiPlan& plan) {
  if (!plan.changes || !plan.current || !plan.baseline) return true;
  const auto now = operations_.query(device_);
  if (!now || !same_dpi_display(*now, *plan.current)) return false;
  const std::int32_t startPercent = dpi_percent(*plan.current);
  if (dpi_percent(*now) == startPercent) return true;
  if (dpi_percent(*now) != plan.targetPercent) return false;
  if (!arm(*plan.baseline)) return false;
  baseline_ = plan.baseline;
  if (startPercent != dpi_percent(*plan.baseline) &&
      !operations_.record(*plan.baseline, dpi_percent(*now), startPercent)) {
    return false;
  }
  operations_.apply(*now, startPercent);
  applied_ = operations_.query(device_);
  if (applied_ && dpi_percent(*applied_) == startPercent) {
    if (startPercent == dpi_percent(*plan.baseline)) dismiss();
    return true;
  }
  return false;
}

std::string DisplayDpiLease::restore() {
  if (!baseline_) return "restored";
  const DisplayDpiPlan plan = plan_display_dpi(*this, "", std::nullopt, std::nullopt, std::nullopt);
  if (plan.planned) return apply(plan) ? "restored" : "failed";
  return baseline_ ? "failed" : "unavailable";
}

void DisplayDpiLease::observe(const DisplayDpiState& state) {
  if (!applied_ || !same_dpi_display(*applied_, state) ||
      dpi_percent(*applied_) != dpi_percent(state)) {
    return;
  }
  const auto now = operations_.query(device_);
  if (now && same_dpi_state(*now, state)) applied_ = now;
}

std::optional<std::int32_t> DisplayDpiLease::statusBase(const DisplayDpiState& shown) const {
  if (baseline_ && applied_ && dpi_percent(shown) == dpi_percent(*applied_))
    return basePercent_.value_or(dpi_percent(*baseline_));
  return dpi_percent(shown);
}

std::optional<DisplayFitState> DisplayDpiLease::status(std::string_view uiScale) const {
  const auto now = operations_.query(device_);
  if (!now || !valid_dpi_range(*now)) return std::nullopt;
  return DisplayFitState{.dpiPercent = dpi_percent(*now),
                         .basePercent = *statusBase(*now),
                         .uiScale = std::string(uiScale)};
}

bool DisplayDpiLease::largeAvailable() const {
  const auto now = operations_.query(device_);
  if (!now || !valid_dpi_range(*now)) return false;
  return choose_dpi_step(*now, *statusBase(*now), "large").has_value();
}

}  // namespace pelmar
