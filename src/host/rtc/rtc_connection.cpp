#include "host/rtc/rtc_connection.h"

#include <limits>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/make_ref_counted.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/trace.h"
#include "host/ice_rules.h"
#include "host/rtc/rtc_data_link.h"
#include "host/rtc/s2_route_stats.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "protocol/sdp_candidates.h"

namespace pelmar {
namespace {

constexpr const char* kStreamID = "desktop";
constexpr int kTrackMaxBitrate = 20'000'000;
constexpr double kTrackMaxFps = 60;
constexpr std::size_t kMaxPendingCandidates = 128;
constexpr Seconds kStatisticsInterval{1};
constexpr Seconds kStateTraceInterval{10};
constexpr const char* kAttemptsExhausted = "Direct connection attempts exhausted";

using Description = std::unique_ptr<webrtc::SessionDescriptionInterface>;

// Left to itself, WebRTC would open the PC's microphone.
class SilentAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {};

class DescriptionCreated : public webrtc::CreateSessionDescriptionObserver {
 public:
  DescriptionCreated(SessionLifecycle& life, std::function<void(Description)> onCreated)
      : life_(life), onCreated_(std::move(onCreated)) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* created) override {
    Description description(created);
    life_.guard([&] { onCreated_(std::move(description)); });
  }
  void OnFailure(webrtc::RTCError error) override {
    life_.guard([&] { life_.endSession(error.message()); });
  }

 private:
  SessionLifecycle& life_;
  const std::function<void(Description)> onCreated_;
};

class DescriptionSet : public webrtc::SetSessionDescriptionObserver {
 public:
  DescriptionSet(SessionLifecycle& life, std::function<void()> onSet)
      : life_(life), onSet_(std::move(onSet)) {}

  void OnSuccess() override { life_.guard(onSet_); }
  void OnFailure(webrtc::RTCError error) override {
    life_.guard([&] { life_.endSession(error.message()); });
  }

 private:
  SessionLifecycle& life_;
  const std::function<void()> onSet_;
};

webrtc::PeerConnectionInterface::RTCConfiguration connection_configuration(const Json& iceServers) {
  using Connection = webrtc::PeerConnectionInterface;
  Connection::RTCConfiguration configuration;
  for (auto& urls : ice_server_urls(iceServers, deployment_settings().stunUrls)) {
    configuration.servers.emplace_back().urls = std::move(urls);
  }
  configuration.bundle_policy = Connection::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = Connection::kRtcpMuxPolicyRequire;
  configuration.continual_gathering_policy = Connection::GATHER_CONTINUALLY;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  return configuration;
}

}  // namespace

// Here because only this folder knows the type well enough to destroy it.
std::unique_ptr<webrtc::VideoEncoderFactory> ScreenSource::makeEncoderFactory() { return nullptr; }

RtcConnection::RtcConnection(const PeerSettings& settings, PeerServices& services,
                             PeerThreads& threads)
    : services_(services),
      threads_(threads),
      iceServers_(settings.iceServers),
      signalSender_(settings.sendSignal),
      sessionKey_(session_key(settings.hello.sessionID)),
      mapped_(services.makePortMapper) {}

void RtcConnection::open(PeerSession& session) {
  session_ = &session;
  createFactory();
  auto created = factory_->CreatePeerConnectionOrError(connection_configuration(iceServers_),
                                                       webrtc::PeerConnectionDependencies(this));
  require(created.ok(), created.error().message());
  peerConnection_ = created.MoveValue();

  const SessionView& view = session.view();
  if (!view.features.dataChannelVideo) addVideoTrack();
  // A session that carries the screen has its sound section from the first offer, also while its
  // screen waits for a display: a later offer may not add a section that the viewer must accept.
  if (!view.features.filesOnly) addAudioTrack(view.allowed.audio);
}

void RtcConnection::createFactory() {
  webrtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice(
      services_.sound->audioDevice(threads_.media()));
  if (!audioDevice) audioDevice = webrtc::make_ref_counted<SilentAudioDevice>();
  factory_ = webrtc::CreatePeerConnectionFactory(
      &threads_.network(), &threads_.media(), &threads_.peer(), audioDevice,
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      services_.screen->makeEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
      /*audio_mixer=*/nullptr, /*audio_processing=*/nullptr);
  require(factory_ != nullptr, "WebRTC factory failed");
}

void RtcConnection::addVideoTrack() {
  const webrtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source(
      services_.screen->trackSource());
  require(source != nullptr, "Video track failed");
  // A two-way section would need a codec that this PC also decodes, and H.264 is not one.
  webrtc::RtpTransceiverInit sendOnly;
  sendOnly.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  sendOnly.stream_ids = {kStreamID};
  auto added = peerConnection_->AddTransceiver(
      factory_->CreateVideoTrack(source, session_->view().screen.videoTrackID), sendOnly);
  require(added.ok(), "Video track failed");

  const auto sender = added.value()->sender();
  webrtc::RtpParameters parameters = sender->GetParameters();
  // Text must stay readable; a slow link costs frames instead.
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = kTrackMaxBitrate;
    encoding.max_framerate = kTrackMaxFps;
  }
  std::ignore = sender->SetParameters(parameters);
}

void RtcConnection::addAudioTrack(bool enabled) {
  if (audioTrack_) return enableAudioTrack(enabled);
  // This is music and games, not speech.
  webrtc::AudioOptions unprocessed;
  unprocessed.echo_cancellation = false;
  unprocessed.auto_gain_control = false;
  unprocessed.noise_suppression = false;
  unprocessed.highpass_filter = false;
  auto track =
      factory_->CreateAudioTrack("system-audio", factory_->CreateAudioSource(unprocessed).get());
  track->set_enabled(enabled);
  require(peerConnection_->AddTrack(track, {kStreamID}).ok(), "Audio track failed");
  audioTrack_ = std::move(track);
}

void RtcConnection::enableAudioTrack(bool enabled) {
  if (audioTrack_) audioTrack_->set_enabled(enabled);
}

std::unique_ptr<DataLink> RtcConnection::openChannel(const ChannelPlan& plan) {
  webrtc::DataChannelInit options;
  options.ordered = plan.ordered;
  options.maxRetransmitTime = plan.packetLifetimeMs;
  options.maxRetransmits = plan.maxRetransmits;
  auto created = peerConnection_->CreateDataChannelOrError(std::string(plan.label), &options);
  require(created.ok(), plan.failure);
  return std::make_unique<RtcDataLink>(created.MoveValue());
}

void RtcConnection::close() {
  if (peerConnection_) peerConnection_->Close();
  peerConnection_ = nullptr;
  audioTrack_ = nullptr;
  factory_ = nullptr;
}

bool RtcConnection::canOffer() const {
  return !offerPending_ && peerConnection_->signaling_state() == Connection::kStable;
}

void RtcConnection::offer(bool iceRestart) {
  if (life().isOver() || !canOffer()) return;
  offerPending_ = true;
  firstAttempt_.markOffer(now());
  answered_ = false;
  if (iceRestart) {
    ++mappingGeneration_;
    mapped_.clear();
  }
  Connection::RTCOfferAnswerOptions options;
  options.ice_restart = iceRestart;
  const auto observer =
      webrtc::make_ref_counted<DescriptionCreated>(life(), [=, this](Description description) {
        if (life().isLive()) applyOffer(std::move(description), iceRestart);
      });
  peerConnection_->CreateOffer(observer.get(), options);
}

void RtcConnection::applyOffer(Description description, bool iceRestart) {
  const std::string sdp = description ? description->ToString() : "";
  require(!sdp.empty(), "Windows offer unavailable");
  const auto observer = webrtc::make_ref_counted<DescriptionSet>(life(), [=, this] {
    offerPending_ = false;
    emitSignal("offer", {{"type", "offer"}, {"sdp", sdp}});
    trace_event(ConnectionEvent::offerSent);
    const SessionView& view = session_->view();
    if (!iceRestart && view.features.dataChannelVideo && view.screen.enabled) {
      emitSignal("windows-brim-offer", services_.screen->video_description());
    }
  });
  peerConnection_->SetLocalDescription(observer.get(), description.release());
}

void RtcConnection::handleSignal(const std::string& kind, const Json& payload) {
  require(peerConnection_ != nullptr, "Peer not ready");
  if (life().isOver()) return;
  if (kind == "answer") {
    applyAnswer(payload);
  } else if (kind == "ice") {
    addRemoteCandidate(payload);
  } else if (kind == "windows-brim-keyframe" && session_->view().features.dataChannelVideo) {
    // The screen ignores an id that is not its offer's, and so anything that is not an id.
    if (const auto id = json_string(payload, "id")) services_.screen->requestKeyFrame(*id);
  } else if (kind == "ping") {
    emitSignal("pong", nullptr);
  } else {
    require(kind == "pong", "Unsupported session signal");
  }
}

void RtcConnection::applyAnswer(const Json& payload) {
  trace_event(ConnectionEvent::answerReceived);
  require(!answered_ && json_string_equals(payload, "type", "answer"), "Unexpected answer");
  const std::optional<std::string> sdp = json_string(payload, "sdp");
  require(sdp.has_value(), "Invalid answer");
  sdp_ice_candidate_filter(*sdp);
  Description description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, *sdp);
  require(description != nullptr, "Invalid answer");

  const auto observer = webrtc::make_ref_counted<DescriptionSet>(life(), [this] {
    trace_event(ConnectionEvent::answerApplied);
    answered_ = true;
    firstAttempt_.markAnswer(now());
    session_->screenControl().announceReady();
    for (const Json& candidate : std::exchange(pendingCandidates_, {}))
      handleSignal("ice", candidate);
  });
  peerConnection_->SetRemoteDescription(observer.get(), description.release());
}

void RtcConnection::addRemoteCandidate(const Json& payload) {
  if (!answered_) {
    require(pendingCandidates_.size() < kMaxPendingCandidates, "Too many ICE candidates");
    pendingCandidates_.push_back(payload);
    return;
  }
  // A member of the wrong type makes a candidate that cannot be built, like a bad line.
  const Json* mid = json_member(payload, "mid");
  const std::optional<std::int64_t> line = json_int64(payload, "line");
  const std::optional<std::string> sdp = json_string(payload, "sdp");
  require((!mid || mid->is_string()) && line && *line >= 0 &&
              *line <= std::numeric_limits<int>::max() && sdp,
          "Invalid ICE candidate");
  const auto received = webrtc::IceCandidate::Create(mid ? mid->get<std::string>() : "",
                                                     static_cast<int>(*line), *sdp);
  require(received != nullptr, "Invalid ICE candidate");
  const webrtc::Candidate& candidate = received->candidate();
  require(!candidate.is_relay(), "Unsupported ICE candidate");
  trace_event(ConnectionEvent::remoteIceCandidate, candidate_kind(candidate));
  require(peerConnection_->AddIceCandidate(received.get()), "Invalid ICE candidate");
  remoteCandidateCounts_.count_candidate(candidate);
  firstAttempt_.markCandidate(now());
}

void RtcConnection::sendCandidate(const webrtc::IceCandidate& candidate) {
  firstAttempt_.markCandidate(now());
  trace_event(ConnectionEvent::localIceCandidate, candidate_kind(candidate.candidate()));
  emitSignal("ice", {{"sdp", candidate.ToString()},
                     {"mid", candidate.sdp_mid()},
                     {"line", candidate.sdp_mline_index()}});
  localCandidateCounts_.count_candidate(candidate.candidate());
}

void RtcConnection::OnIceCandidate(const webrtc::IceCandidate* candidate) {
  life().guard([&] {
    if (!life().isLive() || candidate->candidate().is_relay()) return;
    sendCandidate(*candidate);
    // A mapping only improves the odds.
    ignore_failure([&] { mapped_.add(*candidate, mappingGeneration_); });
  });
}

void RtcConnection::OnIceCandidateRemoved(const webrtc::IceCandidate* candidate) {
  life().guard([&] { mapped_.remove(candidate->candidate()); });
}

void RtcConnection::publishMappedCandidates() {
  for (const auto& candidate : mapped_.takeNew(mappingGeneration_)) sendCandidate(*candidate);
}

void RtcConnection::requestSelectedRoute(std::function<void(std::string)> onRoute) {
  if (!peerConnection_) return;
  const auto posted = [this, onRoute = std::move(onRoute),
                       generation = mappingGeneration_](const std::string& route) {
    threads_.post([=, this] {
      if (!life().isOver() && generation == mappingGeneration_) onRoute(route);
    });
  };
  peerConnection_->GetStats(webrtc::make_ref_counted<S2RouteStats>(posted).get());
}

void RtcConnection::OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  life().guard(
      [&] { session_->viewerOpenedChannel(std::make_unique<RtcDataLink>(std::move(channel))); });
}

void RtcConnection::OnConnectionChange(Connection::PeerConnectionState state) {
  using enum Connection::PeerConnectionState;
  life().guard([&] {
    if (life().isOver()) return;
    trace_event(ConnectionEvent::connectionState, static_cast<int>(state));
    if (life().ending()) return;
    if (answered_) firstAttempt_.setFailed(state == kFailed);
    if (state == kConnected) session_->connectionUp();
    if (state == kDisconnected || state == kFailed) session_->connectionDown();
  });
}

void RtcConnection::superviseFirstAttempt(TimePoint now) {
  if (!firstAttempt_.hasBegun()) return;
  if (firstAttempt_.expired(now)) return life().endSession(kAttemptsExhausted);
  if (answered_ && now >= nextStatisticsAt_) pollStatistics(now);

  const auto ice = peerConnection_->ice_connection_state();
  if (!canRestartIce() || ice == Connection::kIceConnectionConnected ||
      ice == Connection::kIceConnectionCompleted)
    return;
  const FirstAttempt::Verdict verdict = firstAttempt_.decide(now);
  if (verdict == FirstAttempt::Verdict::wait) return;
  trace_event(ConnectionEvent::initialIceRetryReason, static_cast<int>(verdict));
  if (verdict == FirstAttempt::Verdict::giveUp) return life().endSession(kAttemptsExhausted);
  trace_event(ConnectionEvent::initialIceRestart, firstAttempt_.restarts());
  offer(/*iceRestart=*/true);
}

void RtcConnection::pollStatistics(TimePoint now) {
  nextStatisticsAt_ = now + kStatisticsInterval;
  const bool traced = now >= nextStateTraceAt_;
  if (traced) {
    nextStateTraceAt_ = now + kStateTraceInterval;
    trace_event(ConnectionEvent::iceGatheringState, peerConnection_->ice_gathering_state());
    trace_event(ConnectionEvent::iceSignalingState, peerConnection_->signaling_state());
  }
  const auto onSample =
      [this, traced, generation = mappingGeneration_](const InitialICECheckStats::Sample& sample) {
        threads_.post([=, this] { recordIceSample(sample, generation, traced); });
      };
  peerConnection_->GetStats(webrtc::make_ref_counted<InitialICECheckStats>(onSample, traced).get());
}

void RtcConnection::recordIceSample(const InitialICECheckStats::Sample& sample,
                                    std::uint32_t generation, bool traced) {
  if (life().isOver() || life().connectedOnce() || !answered_ || generation != mappingGeneration_)
    return;
  if (traced) record_connection_event(HistoryKind::transportSample, sample.payload(sessionKey_));
  if (firstAttempt_.markResponses(sample.responsesReceived.value_or(0), now())) {
    trace_event(ConnectionEvent::initialIceFirstResponse);
  }
}

void RtcConnection::reportCandidateCounts() {
  if (sessionKey_ == 0 || candidateCountsReported_.exchange(true)) return;
  record_connection_event(HistoryKind::hostCountersFirst,
                          localCandidateCounts_.payload(sessionKey_));
  record_connection_event(HistoryKind::hostCountersSecond,
                          remoteCandidateCounts_.payload(sessionKey_));
}

}  // namespace pelmar
