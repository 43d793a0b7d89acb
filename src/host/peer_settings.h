#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/preferences.h"
#include "protocol/hello.h"
#include "protocol/signed_button.h"

namespace pelmar {

// What the owner of a Peer decides. The functions are called on the peer's threads.
struct PeerSettings {
  ViewerHello hello;
  // [{"urls": ["stun:..."]}, ...], from the service.
  Json iceServers = Json::array();
  // Set when the viewer signs its mouse buttons.
  std::optional<ViewerButtonIdentity> signedButtons;
  bool microphoneEligible = false;
  // On a protected desktop the session withholds its screen instead of ending.
  bool protectedPause = false;

  std::function<void(const std::string& kind, const Json& payload)> signalSender;
  // Called once, with the reason why the session ended. The owner then closes the peer.
  std::function<void(const std::string& reason)> failureReporter;
  // The host's switches, narrowed by this viewer's permissions.
  std::function<HostPreferences()> preferenceProvider;
};

}  // namespace pelmar
