#pragma once

#include "api/peer_connection_interface.h"
#include "host/first_attempt.h"
#include "host/peer_session.h"
#include "host/rtc/candidates.h"
#include "host/rtc/ice_check_stats.h"
#include "host/rtc/peer_threads.h"

namespace pelmar {

// The peer connection with its tracks, and the negotiation: the host offers, the viewer answers,
// and candidates trickle both ways. Peer thread only.
class RtcConnection final : public PeerLink, private webrtc::PeerConnectionObserver {
 public:
  RtcConnection(const PeerSettings& settings, PeerServices& services, PeerThreads& threads);

  // Creates the connection and its tracks. Throws; `close` releases what was made.
  void open(PeerSession& session);
  void stopPortMapping() { mapped_.stop(); }
  void close();

  // Throws for a signal that is malformed or out of turn.
  void handleSignal(const std::string& kind, const Json& payload);

  std::unique_ptr<DataLink> openChannel(const ChannelPlan& plan) override;
  void addAudioTrack(bool enabled) override;
  void enableAudioTrack(bool enabled) override;
  bool answered() const override { return answered_; }
  bool canRestartIce() const override { return answered_ && canOffer(); }
  void offer(bool iceRestart) override;
  void publishMappedCandidates() override;
  void requestSelectedRoute(std::function<void(std::string)> onRoute) override;
  void superviseFirstAttempt(TimePoint now) override;
  void reportCandidateCounts() override;

 private:
  using Connection = webrtc::PeerConnectionInterface;

  void OnSignalingChange(Connection::SignalingState) override {}
  void OnIceGatheringChange(Connection::IceGatheringState) override {}
  void OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnConnectionChange(Connection::PeerConnectionState state) override;
  void OnIceCandidate(const webrtc::IceCandidate* candidate) override;
  void OnIceCandidateRemoved(const webrtc::IceCandidate* candidate) override;

  void emitSignal(std::string kind, Json payload) {
    signalSender_({std::move(kind), std::move(payload)});
  }
  void createFactory();
  void addVideoTrack();
  bool canOffer() const;
  void applyOffer(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                  bool iceRestart);
  void applyAnswer(const Json& payload);
  void addRemoteCandidate(const Json& payload);
  void sendCandidate(const webrtc::IceCandidate& candidate);
  void pollStatistics(TimePoint now);
  void recordIceSample(const InitialICECheckStats::Sample& sample, std::uint32_t generation,
                       bool traced);

  SessionLifecycle& life() const { return session_->life(); }
  TimePoint now() const { return services_.system->now(); }

  PeerServices& services_;
  PeerThreads& threads_;
  const Json iceServers_;
  const std::function<void(const Signal&)> signalSender_;
  const std::uint32_t sessionKey_;
  PeerSession* session_ = nullptr;

  webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  webrtc::scoped_refptr<Connection> peerConnection_;
  webrtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;

  bool offerPending_ = false;
  bool answered_ = false;
  // Grows with every ICE restart.
  std::uint32_t mappingGeneration_ = 1;
  // The viewer's candidates that came before its answer.
  std::vector<Json> pendingCandidates_;
  MappedCandidates mapped_;

  FirstAttempt firstAttempt_;
  TimePoint nextStatisticsAt_;
  TimePoint nextStateTraceAt_;
  CandidateCounts localCandidateCounts_;
  CandidateCounts remoteCandidateCounts_;
  std::atomic<bool> candidateCountsReported_ = false;
};

}  // namespace pelmar
