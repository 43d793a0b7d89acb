#pragma once

#include <string>

#include "base/crypto.h"
#include "base/json.h"

// The first message of each side: {"hello": {"_0": {...}}}. A missing capability means off, an
// unknown key is ignored, and a known key with an unknown value refuses the hello.
namespace pelmar {

enum class VideoMode { standard = 0, brimWebRTC = 1, realtimeHEVC = 2 };

// What the host keeps from an accepted hello.
struct ViewerHello {
  // Whether the video goes over data channels instead of a video track.
  bool usesBrimTransport() const { return videoMode != VideoMode::standard; }

  PublicKey publicKey{};
  std::string sessionID;
  std::string nonce;

  VideoMode videoMode = VideoMode::standard;
  int videoFps = 60;
  int keyboardVersion = 1;
  int keyboardExtensionVersion = 0;
  int configurationVersion = 0;
  int viewerActivityVersion = 0;
  int interactionVersion = 0;
  int mediaVersion = 0;
  int fileTransferVersion = 0;
  int statisticsVersion = 0;
  int curtainVersion = 0;
  int automaticVideoSettingsVersion = 0;
  int realtimeHEVCSettingsVersion = 0;
  int realtimeKeyframeDeadlineVersion = 0;
  int sessionModesVersion = 0;
  // In pixels; 0 when the viewer has no wish.
  int initialVideoEdge = 0;
  bool s2GeneralMode = false;
  bool chroma444 = false;
  bool h264Fallback = false;
  bool preferH264 = false;
  bool hdrPq = false;
  bool filesOnly = false;
  bool protectedDesktopResume = false;
  bool protectedDesktopPauseInPlace = false;
};

// Who the service said would come.
struct ExpectedViewer {
  // In lower case.
  std::string sessionID;
  // In base64.
  std::string publicKey;
};

const Json& hello_body(const Json& message);
Json hello_message(Json body);

// Throws a runtime error that names the first thing wrong.
ViewerHello read_viewer_hello(const Json& body, const ExpectedViewer& expected);

struct HostHello {
  PublicKey publicKey{};
  std::string nonce;
  // Empty when the viewer gets no signed buttons.
  std::string buttonChallenge;
  // The host's desktop cannot be shown yet.
  bool blocked = false;
};

Json host_hello_body(const HostHello& host, const ViewerHello& viewer, const Json& viewerBody);

// How a viewer wants to learn that the host's desktop is blocked.
enum class DesktopWaitMode { none = 0, notice = 1, wait = 2 };
DesktopWaitMode desktop_wait_mode(const Json& viewerBody);

// What this PC offers as a viewer of a Windows host, and of a Mac.
Json outbound_hello_options(bool canDecodeHevc);
Json viewer_capabilities(bool lockedSession);

}  // namespace pelmar
