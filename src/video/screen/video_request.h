#pragma once

#include <optional>

#include "video/video_config.h"

namespace pelmar {

// A "windowsConfigure" request that is acceptable in itself.
struct VideoRequest {
  struct AdvancedSetting {
    std::string field;
    std::uint32_t value = 0;
  };

  VideoConfig config;
  // Without one the display stays.
  std::optional<std::uint32_t> displayID;
  std::optional<AdvancedSetting> advanced;
};

// What the request leaves out is taken from `current`. Empty when it is invalid.
std::optional<VideoRequest> parse_video_request(const Json& request, const VideoSettings& current,
                                                const ScreenTerms& terms);

// The automatic mode's largest long edge, provided that the settings are steps of that mode.
std::optional<int> automatic_long_edge(const Json& request, const VideoSettings& settings,
                                       const ScreenTerms& terms);

}  // namespace pelmar
