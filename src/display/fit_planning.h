#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "display/fit_sizes.h"
#include "display/mode_lease.h"
#include "protocol/display_fit_request.h"

// Turning a viewer's wish into a plan for the streamed display as it is now, and carrying it out.
// The thread of the lease.
namespace pelmar {

// The name of a display that Windows knows only as the generic monitor.
bool is_generic_monitor_name(const DISPLAYCONFIG_TARGET_DEVICE_NAME& name);

// The scale that a percent asks for on a mode of this size.
double dpi_scale_for(const DisplayFitPlan& plan, const DEVMODEW& mode);

ModeSize mode_size_of(const DEVMODEW& mode);

struct DisplayModeList {
  std::vector<DEVMODEW> modes;
  std::vector<ModeSize> sizes;
};
DisplayModeList list_display_modes(const std::wstring& device);

DisplayFitPlan plan_mode_fit(DisplayModeLease& lease, std::int32_t width, std::int32_t height,
                             bool enabled, std::string_view uiScale, bool scaleWithoutFit,
                             bool allowCustomDisplay);
DisplayFitPlan plan_display_fit(DisplayModeLease& lease, const DisplayFitRequest& request,
                                bool mobileSlider);

}  // namespace pelmar
