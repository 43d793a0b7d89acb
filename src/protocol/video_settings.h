#pragma once

#include <optional>

#include "base/json.h"

namespace pelmar {

constexpr int kMinVideoBitrate = 1'000'000;
constexpr int kMaxVideoBitrate = 100'000'000;

// The quality that a viewer asks for.
struct VideoSettings {
  bool operator==(const VideoSettings&) const = default;

  // In pixels; 0 is no limit.
  int longEdge = 0;
  int fps = 60;
  // In bits a second.
  int bitrate = 15'000'000;
};

// Missing members keep their defaults. Empty when the request is not acceptable.
inline std::optional<VideoSettings> parse_video_settings(const Json& request,
                                                         const VideoSettings& defaults,
                                                         int maxBitrate) {
  std::int64_t longEdge = defaults.longEdge;
  std::int64_t fps = defaults.fps;
  std::int64_t bitrate = defaults.bitrate;
  if (!request.is_object() || !json_bounded_int(request, "longEdge", 0, 8192, longEdge) ||
      !json_bounded_int(request, "fps", 15, 120, fps) ||
      !json_bounded_int(request, "bitrate", kMinVideoBitrate, maxBitrate, bitrate) ||
      // The defaults have to obey the same rules where the request leaves them.
      (longEdge != 0 && (longEdge < 320 || longEdge > 8192)) || fps < 15 || fps > 120 ||
      (fps != 15 && fps % 30 != 0) || bitrate < kMinVideoBitrate || bitrate > maxBitrate) {
    return std::nullopt;
  }
  return VideoSettings{static_cast<int>(longEdge), static_cast<int>(fps),
                       static_cast<int>(bitrate)};
}

}  // namespace pelmar
