#pragma once

#include <optional>

#include "api/peer_connection_interface.h"
#include "base/com.h"
#include "base/json.h"
#include "rtc_base/thread.h"

namespace pelmar {

// Refuses everything but STUN, so that no relay can be configured.
webrtc::PeerConnectionInterface::IceServers viewer_ice_servers(const Json& list);

// A viewer's three threads, and the peer connection that runs on them.
class ViewerMedia {
 public:
  // `macAnchor`: RTP video may be negotiated, though never decoded.
  ViewerMedia(const Json& iceServers, bool macAnchor = false);

  webrtc::Thread& sessionThread() { return *session_; }

  // Session thread. The connection is null until it is created.
  void createConnection(webrtc::PeerConnectionObserver& observer);
  webrtc::PeerConnectionInterface* connection() { return connection_.get(); }
  void setAudioPlayout(bool on);

  // From outside. Ends the threads.
  void close();

 private:
  void openAudioOutput();

  const webrtc::PeerConnectionInterface::IceServers iceServers_;
  const bool macAnchor_;
  const std::unique_ptr<webrtc::Thread> network_ = webrtc::Thread::CreateWithSocketServer();
  const std::unique_ptr<webrtc::Thread> audio_ = webrtc::Thread::Create();
  const std::unique_ptr<webrtc::Thread> session_ = webrtc::Thread::Create();
  // These two belong to the audio thread.
  std::optional<ComApartment> apartment_;
  webrtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice_;
  webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
  bool playout_ = true;
};

}  // namespace pelmar
