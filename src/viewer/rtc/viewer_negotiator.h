#pragma once

#include "api/peer_connection_interface.h"
#include "protocol/signal_envelope.h"
#include "viewer/rtc/client_life.h"

namespace pelmar {

// The SDP of an offer signal, once it is fit to be applied.
const std::string& checked_offer_sdp(const Json& payload);

// Answers the host's offers and exchanges ICE candidates, never relayed ones. Session thread.
class ViewerNegotiator {
 public:
  ViewerNegotiator(ClientLife& life, std::function<void(const Signal&)> sendSignal)
      : life_(life), sendSignal_(std::move(sendSignal)) {}

  void answer(webrtc::PeerConnectionInterface& connection, const std::string& sdp);
  void takeRemoteCandidate(const Json& payload);
  void sendLocalCandidate(const webrtc::IceCandidate& candidate);

 private:
  void remoteApplied();
  void answerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description);
  void addRemoteCandidate(const Json& payload);

  ClientLife& life_;
  const std::function<void(const Signal&)> sendSignal_;
  // Valid from the first offer on, while `life_` is live.
  webrtc::PeerConnectionInterface* connection_ = nullptr;
  std::vector<Json> heldCandidates_;
  bool remoteApplied_ = false;
  bool negotiating_ = false;
};

}  // namespace pelmar
