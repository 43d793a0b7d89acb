#pragma once

#include "api/peer_connection_interface.h"
#include "protocol/signal_envelope.h"
#include "viewer/rtc/client_life.h"

namespace pelmar {

// The SDP text of an offer signal: bounded, with a SHA-256 fingerprint.
const std::string& checked_offer_sdp(const Json& payload);
// Only a Mac may offer RTP video; a Windows host's video travels on a data channel.
void require_offer_media(const std::string& sdp, bool videoAllowed);

// Answers the host's offers and exchanges ICE candidates, never relayed ones. Session thread.
class ViewerNegotiator {
 public:
  ViewerNegotiator(ClientLife& life, std::function<void(const Signal&)> sendSignal)
      : life_(life), sendSignal_(std::move(sendSignal)) {}

  void answer(webrtc::PeerConnectionInterface& connection, const std::string& sdp);
  // Runs once each offer is applied, before the answer is made.
  void beforeAnswer(std::function<void(webrtc::PeerConnectionInterface&)> step) {
    beforeAnswer_ = std::move(step);
  }
  // A Mac's connection records its negotiation steps and the shape of the answer.
  void recordForMac() { recordForMac_ = true; }
  void takeRemoteCandidate(const Json& payload);
  void sendLocalCandidate(const webrtc::IceCandidate& candidate);

 private:
  void remoteApplied();
  void answerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description);
  void addRemoteCandidate(const Json& payload);
  std::optional<int> mac_step(int step) const {
    return recordForMac_ ? std::optional(step) : std::nullopt;
  }

  ClientLife& life_;
  const std::function<void(const Signal&)> sendSignal_;
  std::function<void(webrtc::PeerConnectionInterface&)> beforeAnswer_;
  // Valid from the first offer on, while `life_` is live.
  webrtc::PeerConnectionInterface* connection_ = nullptr;
  std::vector<Json> heldCandidates_;
  bool remoteApplied_ = false;
  bool negotiating_ = false;
  bool recordForMac_ = false;
};

}  // namespace pelmar
