/*
 * Turns a viewer's hello and the host's settings into the fixed feature set of one session. The
 * general fields are filled in first, then the video fields, which build on them and on each
 * other, and finally the starting size and bitrate. Wishes that lack what they depend on are
 * mostly switched off quietly, while a contradictory file-only or S2 request throws.
 */
#include "host/session_features.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/error.h"
#include "base/process.h"

namespace pelmar {
namespace {

// At 60 fps this gives 15,000,000 bits a second, at 30 fps 7,500,000.
constexpr int kBitsPerFrame = 250'000;
constexpr std::array kInitialEdges = {960, 1280, 1920, 2560, 3840};

// Raised before the checks on the mode, so a hello refused there still uses up a number.
std::atomic<std::uint32_t> peersMade = 0;

VideoConfiguration initial_video(const SessionFeatures& features, const ViewerHello& hello) {
  VideoConfiguration video{.fps = hello.videoFps, .targetBitrate = hello.videoFps * kBitsPerFrame};
  if (!features.automaticVideoSettings || !features.videoIsAdjustable()) return video;

  // Replaces the rate worked out per frame: a 30 fps viewer without S2 starts at 15,000,000, not
  // 7,500,000.
  video.targetLongEdge = video.automaticMaxLongEdge = features.s2 ? 2560 : 1920;
  video.targetBitrate = features.s2 ? 10'000'000 : 15'000'000;
  video.automaticVideo = features.s2;
  // A listed edge replaces both limits but not the bitrate. 1280 is taken; 1600 is ignored and
  // leaves 2560 or 1920.
  if (std::ranges::find(kInitialEdges, hello.initialVideoEdge) != kInitialEdges.end()) {
    video.targetLongEdge = video.automaticMaxLongEdge = hello.initialVideoEdge;
  }
  return video;
}

// Reads dataChannelVideo and configurationLevel, so the caller must have set them. The order
// matters inside too, as preferH264 needs h264Fallback.
void negotiate_video(const ViewerHello& hello, SessionFeatures& features) {
  features.realtimeHEVC = hello.videoMode == VideoMode::realtimeHEVC;
  features.realtimeSettings = features.realtimeHEVC && hello.realtimeHEVCSettingsVersion == 1;
  features.realtimeKeyframeDeadline =
      features.realtimeSettings && hello.realtimeKeyframeDeadlineVersion == 1;
  features.automaticVideoSettings = hello.automaticVideoSettingsVersion == 2;
  features.s2 = hello.s2GeneralMode;
  features.chroma444 = hello.chroma444 && hello.videoMode == VideoMode::brimWebRTC;
  features.h264Fallback = hello.h264Fallback && features.dataChannelVideo;
  features.preferH264 = hello.preferH264 && features.h264Fallback;
  features.hdrPQ = hello.hdrPq && features.dataChannelVideo;
  require(!features.s2 || (hello.videoMode == VideoMode::brimWebRTC &&
                           features.automaticVideoSettings && features.configurationLevel == 2),
          "Invalid S2 negotiation");
  // Comes last because it reads the S2, automatic and realtime flags set above.
  features.initialVideo = initial_video(features, hello);
}

}  // namespace

SessionFeatures negotiate_features(const PeerSettings& settings) {
  if (!settings.providePreferences) throw std::invalid_argument("Missing preference provider");
  const ViewerHello& hello = settings.hello;
  const bool fullKeyboard = hello.keyboardVersion == 2;
  // Levels 1 and 2 pass through; any other number, such as 3, becomes 0.
  const int configuration = hello.configurationVersion;
  SessionFeatures features{
      .sessionID = hello.sessionID,
      .viewerKeyID = settings.viewerKeyId,
      .peerNumber = ++peersMade,
      .filesOnly = hello.filesOnly,
      .sessionModes = hello.sessionModesVersion == 1,
      .protectedPause = settings.protectedPause,
      .waitsForDesktop = settings.waitsForDesktop,
      .followsLockedDesktop = settings.followsLockedDesktop,
      .microphoneEligible = settings.microphoneEligible,
      .viewerActivity = hello.viewerActivityVersion == 1,
      .clipboard = hello.interactionVersion == 1,
      .media = hello.mediaVersion == 1,
      .files = hello.fileTransferVersion == 1,
      .curtain = hello.curtainVersion == 1,
      .statistics = hello.statisticsVersion == 1,
      .keyboard = {fullKeyboard ? 2 : 1, fullKeyboard && hello.keyboardExtensionVersion == 1},
      .configurationLevel = configuration == 1 || configuration == 2 ? configuration : 0,
      .dataChannelVideo = hello.usesBrimTransport(),
  };
  if (features.filesOnly) {
    require(features.sessionModes && features.dataChannelVideo, "Invalid file-only peer mode");
    require(!machine_mode(), "The sign-in screen offers no file session");
  }
  negotiate_video(hello, features);
  return features;
}

}  // namespace pelmar
