#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/preferences.h"
#include "protocol/hello.h"
#include "protocol/signal_envelope.h"
#include "protocol/signed_button.h"

namespace pelmar {

// What the owner of a Peer decides. The functions are called on the peer's threads.
struct PeerSettings {
  ViewerHello hello;
  std::string viewerKeyId;
  // [{"urls": ["stun:..."]}, ...], from the service.
  Json iceServers = Json::array();
  // The viewer waits for a blocked desktop instead of leaving.
  bool waitsForDesktop = false;
  bool microphoneEligible = false;
  // On a protected desktop the session withholds its screen instead of ending.
  bool protectedPause = false;
  bool followsLockedDesktop = false;
  // Set when the viewer signs its mouse buttons.
  std::optional<SignedButtonContext> signedButtons;

  std::function<void(const Signal&)> sendSignal;
  // Called once, with the reason why the session ended. The owner then closes the peer.
  std::function<void(const std::string& reason)> reportFailure;
  // The host's switches, narrowed by this viewer's permissions.
  std::function<HostPreferences()> providePreferences;
};

}  // namespace pelmar
