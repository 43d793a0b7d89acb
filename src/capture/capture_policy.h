#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pelmar {

struct PixelSize {
  bool operator==(const PixelSize&) const = default;

  int width = 0;
  int height = 0;
};

// What the session itself did to the captured display.
struct SessionRaster {
  bool virtualDisplay = false;
  // The mode that it applied. Zero when it applied none, or the display was ultrawide before.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Why a monitor layout is captured with Windows Graphics Capture only.
enum class CapturePolicyReason : std::uint32_t {
  none = 0,
  incompleteLayout = 1,
  ultrawidePortrait = 2,
  ultrawideSingle = 3,
};

std::string_view capture_policy_word(CapturePolicyReason reason);

CapturePolicyReason classify_layout(std::span<const PixelSize> monitors,
                                    const SessionRaster& raster);

// The same for the monitors as they are now.
CapturePolicyReason capture_policy_reason(const SessionRaster& raster);

}  // namespace pelmar
