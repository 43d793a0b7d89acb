#pragma once

#include <mutex>

#include "host/control_dispatcher.h"
#include "host/microphone_channels.h"

namespace pelmar {

// One viewer's session above WebRTC: it owns the collaborators and routes the connection's and the
// channels' events to them. Peer thread only, unless a member says otherwise.
class PeerSession {
 public:
  // The services and the link outlive the session.
  PeerSession(const PeerSettings& settings, PeerServices& services, PeerLink& link,
              std::shared_ptr<TaskQueue> tasks);

  const SessionView& view() const { return view_; }
  SessionLifecycle& life() { return life_; }
  ScreenControl& screenControl() { return screenControl_; }

  void openChannels();
  void connectionUp();
  void connectionDown();
  void viewerOpenedChannel(std::unique_ptr<DataLink> link) { microphones_.offer(std::move(link)); }

  // Keeps permissions, sound, reports and supervision current. Every rule in it goes by elapsed
  // time, not by how often it runs.
  void runPreferencesPass();
  void setCurtain(bool on);

  // Any thread.
  void idleRelease() { input_.idleRelease(); }
  Json statusDocument() const;

  // The steps of closing, in this order. The middle one joins threads and runs on the closing one.
  void beginClosing();
  void stopServices();
  void releaseChannels();

 private:
  void onEnded(const std::string& reason);
  void onChannelState(ChannelKind kind, DataLink::State state);
  void onChannelMessage(ChannelKind kind, ByteSpan bytes);
  void onJsonMessage(ChannelKind kind, ByteSpan bytes);
  void pump(ChannelKind kind);
  void checkRecovery();
  void checkLimits(TimePoint now);
  void publishStatus();

  PeerServices& services_;
  PeerLink& link_;
  const std::function<void(const std::string&)> failureReporter_;

  const SessionFeatures features_;
  SessionLifecycle life_;
  ScreenState screen_;
  SessionPermissions allowed_;
  ViewerActivity activity_;
  const SessionView view_;

  SessionLimits limits_;
  ChannelSet channels_;
  MicrophoneChannels microphones_;
  SessionInput input_;
  PermissionKeeper permissions_;
  ScreenControl screenControl_;
  ControlDispatcher dispatcher_;

  mutable std::mutex statusMutex_;
  Json statusDocument_;
};

}  // namespace pelmar
