#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "display/mode_lease.h"
#include "protocol/display_fit_request.h"

// Turning a viewer's wish into a plan for the streamed display, and carrying it out. The thread
// of the lease.
namespace pelmar {

inline constexpr double kAspectTolerance = 0.002;

// |ln((width / height) / aspect)|.
double aspect_error(double width, double height, double aspect);

// The largest size of the request's shape inside a base mode, even and within the fit window.
ModeSize fitted_size(std::int32_t width, std::int32_t height, const ModeSize& base,
                     std::string_view uiScale);
// The request's shape at the base's width, when that is closer in shape than the base.
ModeSize fit_display_size(std::int32_t width, std::int32_t height, const ModeSize& base);
// The request scaled into the fit window, for the virtual display.
ModeSize fit_display_scale(std::int32_t width, std::int32_t height);

std::optional<std::size_t> nearest_listed_mode(std::span<const ModeSize> modes, std::int32_t width,
                                               std::int32_t height, const ModeSize& base,
                                               std::string_view uiScale);
std::optional<std::size_t> best_listed_mode(std::span<const ModeSize> modes, std::int32_t width,
                                            std::int32_t height, const ModeSize& current);
// The listed modes that may take the request, closest first.
std::vector<std::size_t> ranked_candidates(std::span<const ModeSize> modes, const ModeSize& base,
                                           std::int32_t fittedHeight, std::int32_t width,
                                           std::int32_t height, bool anyFrequency);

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
bool plan_topology_fit(DisplayModeLease& lease, DisplayFitPlan& plan, const ModeSize& fitted,
                       std::int32_t width, std::int32_t height, std::int32_t firstStage);

// "matched", "restored", "mirrored", "unavailable" or "failed".
std::string apply_fit(DisplayModeLease& lease, const DisplayFitPlan& plan);
// On the virtual display: the fit remembered for the session, again.
bool reapply_fit(DisplayModeLease& lease, const DisplayFitState& fit);

}  // namespace pelmar
