#pragma once

#include "host/documents.h"
#include "host/file_intake.h"
#include "host/peer_link.h"
#include "host/session_input.h"

namespace pelmar {

// Applies the user's switches to the running session and keeps the viewer told about them and
// about the file side. Peer thread only.
class PermissionKeeper {
 public:
  PermissionKeeper(const SessionView& session, SessionPermissions& allowed,
                   std::function<HostPreferences()> preferenceProvider, PeerServices& services,
                   PeerLink& link, ChannelSet& channels, SessionInput& input);

  // Starts the clipboard, media and file services that the viewer asked for.
  void startServices();

  // Reports when something changed, or with `force`.
  void sendPermissions(bool force);
  // Reports when it differs from the last one sent.
  void sendFileStatus();
  void resendFileStatus() {
    lastFileStatus_ = nullptr;
    sendFileStatus();
  }
  // A file viewer's first heartbeat shows that it listens only now, so it is told everything again.
  void repeatReportsOnce();
  void applyRemoteAudio();

  HostPreferences preferences() const { return preferenceProvider_(); }
  ServiceFacts facts() const;
  FileIntake& intake() { return intake_; }

 private:
  void applyControl(bool control);
  void report();

  SessionView session_;
  SessionPermissions& allowed_;
  const std::function<HostPreferences()> preferenceProvider_;
  ScreenSource& screen_;
  SoundSource& sound_;
  FileServices& files_;
  PeerLink& link_;
  ChannelSet& channels_;
  SessionInput& input_;
  FileIntake intake_;

  std::uint64_t permissionSequence_ = 0;
  Json lastFileStatus_;
  bool reportsRepeated_ = false;
};

}  // namespace pelmar
