#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/peer_settings.h"

namespace pelmar {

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

// A Peer on this PC's own screen, sound and input.
std::shared_ptr<HostPeer> make_host_peer(PeerSettings settings);

}  // namespace pelmar
