#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The sizes and modes of a display fit as plain arithmetic: what fits the viewer's shape, and
// which of a display's listed modes comes closest. Any thread.
namespace pelmar {

// A display mode's shape and format, or a size that planning came up with.
struct ModeSize {
  bool operator==(const ModeSize&) const = default;

  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frequency = 0;
  std::int32_t bitsPerPixel = 0;
  std::int32_t orientation = 0;
  bool valid = false;
};

// Two shapes are the same when |ln| of their quotient is below this.
inline constexpr double kAspectTolerance = 0.002;
// A request's sides, in pixels.
inline constexpr std::int32_t kSmallestRequest = 32;
inline constexpr std::int32_t kLargestRequest = 8192;

constexpr std::int32_t even_down(std::int32_t value) { return value - value % 2; }
// Wider than high, and each side a request may have.
bool landscape_request(std::int32_t width, std::int32_t height);
// Inside the window of every fitted size: 960 to 4096 by 600 to 3200.
bool in_window(std::int32_t width, std::int32_t height);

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
// The listed modes that may take the request, in their order.
std::vector<std::size_t> drop_unfit_modes(std::span<const ModeSize> modes, const ModeSize& base,
                                          std::int32_t fittedHeight, std::int32_t width,
                                          std::int32_t height, bool anyFrequency);
// The nearer height to the request, then the nearer width, then the base's rate, then the higher.
bool mode_closer_to_request(const ModeSize& left, const ModeSize& right, const ModeSize& base,
                            std::int32_t width, std::int32_t height);
// The listed modes that may take the request, closest first.
std::vector<std::size_t> ranked_candidates(std::span<const ModeSize> modes, const ModeSize& base,
                                           std::int32_t fittedHeight, std::int32_t width,
                                           std::int32_t height, bool anyFrequency);

// A listed mode higher than the current one that shows a remembered fit's size, or its shape, or
// at least the current shape, for a scale step the current mode does not reach.
std::optional<std::size_t> larger_listed_mode(std::span<const ModeSize> modes,
                                              const ModeSize& current, std::int32_t fitWidth,
                                              std::int32_t fitHeight);

}  // namespace pelmar
