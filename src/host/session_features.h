#pragma once

#include <string>

#include "host/peer_settings.h"
#include "protocol/input_message.h"

namespace pelmar {

// The limits that the video stream works within.
struct VideoConfiguration {
  // In pixels; 0 is no limit.
  int targetLongEdge = 0;
  int automaticMaxLongEdge = 1920;
  int fps = 60;
  // In bits a second.
  int targetBitrate = 0;
  bool automaticVideo = false;
  bool fixedVideo = false;
};

// What host and viewer have agreed on. Fixed for the life of a session.
struct SessionFeatures {
  // Whether the viewer may change size, rate and bitrate while the stream runs.
  bool videoIsAdjustable() const { return dataChannelVideo && (!realtimeHEVC || realtimeSettings); }

  std::string sessionID;
  std::string viewerKeyID;
  // Counts the sessions of this process from 1.
  std::uint32_t peerNumber = 0;

  bool filesOnly = false;
  bool sessionModes = false;
  bool protectedPause = false;
  bool waitsForDesktop = false;
  bool followsLockedDesktop = false;
  bool microphoneEligible = false;
  bool viewerActivity = false;
  bool clipboard = false;
  bool media = false;
  bool files = false;
  bool curtain = false;
  bool statistics = false;
  KeyboardProfile keyboard;
  int configurationLevel = 0;

  bool dataChannelVideo = false;
  bool realtimeHEVC = false;
  bool realtimeSettings = false;
  bool realtimeKeyframeDeadline = false;
  bool automaticVideoSettings = false;
  bool s2 = false;
  bool chroma444 = false;
  bool h264Fallback = false;
  bool preferH264 = false;
  bool hdrPQ = false;
  VideoConfiguration initialVideo;
};

// Throws for a combination that cannot be served.
SessionFeatures negotiate_features(const PeerSettings& settings);

}  // namespace pelmar
