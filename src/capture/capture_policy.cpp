#include "capture/capture_policy.h"

#include <algorithm>
#include <vector>

#include "display/monitors.h"

namespace pelmar {

std::string_view capture_policy_word(CapturePolicyReason reason) {
  switch (reason) {
    case CapturePolicyReason::incompleteLayout:
      return "incompleteLayout";
    case CapturePolicyReason::ultrawidePortrait:
      return "ultrawidePortrait";
    case CapturePolicyReason::ultrawideSingle:
      return "ultrawideSingle";
    case CapturePolicyReason::none:
      break;
  }
  return "none";
}

CapturePolicyReason classify_layout(std::span<const PixelSize> monitors,
                                    const SessionRaster& raster) {
  const auto isUltrawide = [](PixelSize size) { return size.width / 2 >= size.height; };
  const auto isPortrait = [](PixelSize size) { return size.width < size.height; };
  if (monitors.empty()) return CapturePolicyReason::incompleteLayout;
  if (std::ranges::none_of(monitors, isUltrawide)) return CapturePolicyReason::none;
  if (std::ranges::any_of(monitors, isPortrait)) return CapturePolicyReason::ultrawidePortrait;

  const PixelSize applied{static_cast<int>(raster.width), static_cast<int>(raster.height)};
  const bool isOwnDoing = raster.virtualDisplay || monitors.front() == applied;
  return monitors.size() == 1 && !isOwnDoing ? CapturePolicyReason::ultrawideSingle
                                             : CapturePolicyReason::none;
}

CapturePolicyReason capture_policy_reason(const SessionRaster& raster) {
  std::vector<PixelSize> sizes;
  for (const Monitor& monitor : enumerate_monitors()) {
    sizes.push_back({width_of(monitor.rect), height_of(monitor.rect)});
  }
  return classify_layout(sizes, raster);
}

}  // namespace pelmar
