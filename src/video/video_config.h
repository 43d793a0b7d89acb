#pragma once

#include <algorithm>
#include <string>

#include "capture/capture_policy.h"
#include "protocol/video_settings.h"

namespace pelmar {

constexpr int kDefaultAutomaticMaxLongEdge = 1920;

// The settings in force.
struct VideoConfig {
  // The last resort of an encoder that will not start: at most 1280 pixels at 30 frames a second.
  bool isModest() const {
    return settings.longEdge > 0 && settings.longEdge <= kModestLongEdge &&
           settings.fps <= kModestFps;
  }
  void limitSizeAndRate() {
    if (settings.longEdge <= 0 || settings.longEdge > kModestLongEdge) {
      settings.longEdge = kModestLongEdge;
    }
    settings.fps = std::min(settings.fps, kModestFps);
  }
  void makeModest() {
    limitSizeAndRate();
    if (automaticMaxLongEdge <= 0 || automaticMaxLongEdge > settings.longEdge) {
      automaticMaxLongEdge = settings.longEdge;
    }
  }

  static constexpr int kModestLongEdge = 1280;
  static constexpr int kModestFps = 30;

  VideoSettings settings;
  int automaticMaxLongEdge = kDefaultAutomaticMaxLongEdge;
  // The bitrate follows the link.
  bool automaticRate = false;
  // The viewer forbids any lowering.
  bool settingsFixed = false;
};

enum class SendPath { reliable, realtime, s2 };

// What was agreed with the viewer. Fixed for the life of a session.
struct ScreenTerms {
  std::string sessionID;
  std::uint32_t peerNumber = 0;
  // The video goes over a data channel, not a video track.
  bool streamVideo = false;
  SendPath sendPath = SendPath::reliable;
  // The realtime path adapts its bitrate.
  bool adaptive = false;
  // Key frames get a longer deadline on the realtime path.
  bool keyGrace = false;
  // The session outlives its screen.
  bool sessionModes = false;
  bool followsLockedDesktop = false;
  int configurationVersion = 0;
  bool longEdgeChoice = false;
  bool statistics = false;
  bool chroma444Wanted = false;
  bool hdrPQAccepted = false;
  // The alternate encoder is H.264.
  bool alternateEncoderAllowed = false;
  bool alternateEncoderPreferred = false;
  VideoConfig initial;
};

// Scales down to `limit`, unless that is 0, and to the even sides that encoders need.
constexpr PixelSize fit_long_edge(PixelSize size, int limit) {
  const int longer = std::max(size.width, size.height);
  const auto fit = [&](int side) {
    if (limit > 0 && longer > limit) side = static_cast<int>(std::int64_t{side} * limit / longer);
    return std::max(side & ~1, 2);
  };
  return {fit(size.width), fit(size.height)};
}

}  // namespace pelmar
