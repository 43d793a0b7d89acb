#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/dpi_state.h"
#include "display/recovery_record.h"

namespace pelmar {

// The state of a fitted display, and the fit to apply again on it.
struct DisplayFitState {
  bool operator==(const DisplayFitState&) const = default;

  std::int32_t dpiPercent = 0;
  // Before this program changed it, or the current one when it did not.
  std::int32_t basePercent = 0;
  std::string uiScale;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// How a lease reads, sets and journals a scale. Empty members are the system's.
struct DisplayDpiOperations {
  std::function<std::optional<DisplayDpiState>(const std::wstring&)> query;
  std::function<bool(const DisplayDpiState&, std::int32_t)> apply;
  std::function<bool(const std::wstring&, const DisplayDpiState&)> arm;
  std::function<bool(const DisplayDpiState&, std::int32_t, std::int32_t)> record;
  std::function<void(bool kept)> release;
};

struct DisplayDpiPlan {
  std::optional<DisplayDpiState> current;
  std::optional<DisplayDpiState> baseline;
  std::int32_t targetPercent = 0;
  bool planned = true;
  bool changes = false;
  bool restores = false;
  std::optional<std::int32_t> basePercent;
};

// One temporary change of a display's scale, undone at its end, also after a crash. The thread of
// its owner.
class DisplayDpiLease {
 public:
  // With a query, all five operations must be given; throws std::invalid_argument otherwise.
  DisplayDpiLease(std::wstring device, DisplayDpiOperations operations);
  DisplayDpiLease(const DisplayDpiLease&) = delete;
  DisplayDpiLease& operator=(const DisplayDpiLease&) = delete;
  // Restores, then leaves whatever is still journalled to the watchdog.
  ~DisplayDpiLease();

  bool arm(const DisplayDpiState& state);
  bool apply(const DisplayDpiPlan& plan);
  bool confirm(const DisplayDpiPlan& plan, bool allowShiftedStep);
  bool revert(const DisplayDpiPlan& plan);
  // "restored", "failed" or "unavailable".
  std::string restore();
  void observe(const DisplayDpiState& state);
  void dismiss();
  std::optional<DisplayFitState> status(std::string_view uiScale) const;
  bool largeAvailable() const;

  const std::wstring& device() const { return device_; }
  const std::optional<DisplayDpiState>& baseline() const { return baseline_; }
  const std::optional<DisplayDpiState>& applied() const { return applied_; }
  const std::optional<std::int32_t>& basePercent() const { return basePercent_; }
  const DisplayDpiOperations& operations() const { return operations_; }

 private:
  friend DisplayDpiPlan plan_display_dpi(DisplayDpiLease&, std::string_view,
                                         std::optional<std::int32_t>, std::optional<std::int32_t>,
                                         std::optional<double>);
  std::optional<std::int32_t> statusBase(const DisplayDpiState& shown) const;

  std::wstring device_;
  std::optional<DisplayDpiState> baseline_;
  std::optional<DisplayDpiState> applied_;
  DisplayRecoveryRecord record_;
  DisplayDpiOperations operations_;
  bool armed_ = false;
  std::optional<std::int32_t> basePercent_;
};

DisplayDpiPlan plan_display_dpi(DisplayDpiLease& lease, std::string_view uiScale,
                                std::optional<std::int32_t> basePercent,
                                std::optional<std::int32_t> requestedPercent,
                                std::optional<double> fractionalPercent);

}  // namespace pelmar
