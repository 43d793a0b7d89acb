#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/preferences.h"
#include "protocol/hello.h"
#include "protocol/signal_envelope.h"

namespace pelmar {

// What a signed button of this session must match.
struct SignedButtonContext {
  PublicKey viewerKey{};
  std::string hostKeyId;
  std::string sessionId;
  std::string challenge;
};

struct PeerSettings {
  ViewerHello hello;
  std::string viewerKeyId;
  // An array of {"urls": [...]}.
  Json iceServers;
  // The viewer waits for a blocked desktop instead of leaving.
  bool waitsForDesktop = false;
  bool microphoneEligible = false;
  bool protectedPause = false;
  bool followsLockedDesktop = false;
  std::optional<SignedButtonContext> signedButtons;

  // The peer calls these on its own threads.
  std::function<void(const Signal&)> sendSignal;
  std::function<void(const std::string&)> reportFailure;
  std::function<HostPreferences()> providePreferences;
};

// What the account thread needs of the WebRTC side of a host session.
class HostPeer {
 public:
  struct Status {
    bool operator==(const Status&) const = default;

    bool connected = false;
    bool filesOnly = false;
    bool curtainActive = false;
    bool curtainAvailable = false;
  };

  virtual ~HostPeer() = default;

  virtual void start() = 0;
  virtual void close() = 0;
  virtual void receive(const Signal& signal) = 0;
  virtual void preferencesChanged() = 0;

  virtual Status status() const = 0;
  virtual Json diagnostics() const = 0;

  // `done` gets a text for the user, on one of the peer's threads.
  virtual void stopScreen(std::function<void(const std::string&)> done) = 0;
  virtual void setCurtain(bool on) = 0;

  // Pauses the picture over a protected desktop. False when the session cannot outlive one.
  virtual bool withholdScreen() = 0;
  virtual bool resumeScreen() = 0;
};

using PeerFactory = std::function<std::shared_ptr<HostPeer>(PeerSettings)>;

}  // namespace pelmar
