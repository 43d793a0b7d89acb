#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/peer_services.h"
#include "host/peer_settings.h"

namespace pelmar {

// The host's side of one viewer's connection. It has three threads of its own, and all session
// state lives on "Windows peer". Its owner calls it from one other thread.
class Peer {
 public:
  // Throws for settings that cannot be served.
  explicit Peer(PeerSettings settings, PeerServices services = {});
  ~Peer();

  // Prepares the screen, opens the channels and sends the offer. Throws what went wrong.
  void start();
  // Lets go of all input, restores the display and joins the threads. May be repeated.
  void close();

  // A signal from the viewer.
  void receive(std::string kind, Json payload);
  // The session's heartbeat: call it several times a second.
  void preferencesChanged();

  // `completion` gets one text for the user, on any thread.
  void stopScreen(std::function<void(const std::string&)> completion);
  // For the time in which Windows shows a protected desktop. After false, end the session.
  bool withholdScreen();
  bool resumeScreen();
  void setCurtain(bool on);

  // Announced to the viewer and not interrupted.
  bool ready() const;
  CurtainState curtain() const;
  // Null until the first heartbeat has run.
  Json statusDocument() const;

 private:
  friend bool is_files_only_session(const Peer& peer);

  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// Whether the session currently runs without the screen, serving only the viewer's files.
bool is_files_only_session(const Peer& peer);

}  // namespace pelmar
