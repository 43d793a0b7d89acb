/*
 * Takes a host's offer to an answer in WebRTC's asynchronous steps. answer() sets the remote
 * description, remoteApplied() asks for an answer, and answerCreated() sets that answer locally
 * before it is signalled. Each later step starts in the observer callback of the one before and
 * passes through `life_`, which also receives the failures. Remote candidates that come before the
 * offer is applied wait in a bounded list.
 */
#include "viewer/rtc/viewer_negotiator.h"

#include "api/make_ref_counted.h"
#include "base/error.h"
#include "base/text.h"
#include "base/trace.h"
#include "viewer/rtc/mac_diagnostics.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxSdpBytes = 120'000;
constexpr std::size_t kMaxHeldCandidates = 128;
constexpr std::size_t kMaxCandidateBytes = 4096;
constexpr std::size_t kMaxMidBytes = 128;
constexpr int kLastMediaLine = 64;

using Description = std::unique_ptr<webrtc::SessionDescriptionInterface>;

// The negotiation steps that a Mac's connection records, and those it records when they fail.
enum MacStep {
  kOfferApplied = 10,
  kAnswerAsked = 11,
  kAnswered = 12,
  kAnswerApplied = 13,
  kApplyOffer = 14,
  kCreateAnswer = 15,
  kApplyAnswer = 16
};

void record_failed_step(bool forMac, int step) {
  if (forMac) trace_event(ConnectionEvent::macViewerSignal, step);
}

// Hands the created answer on to `next_`. A failure is recorded before fail() is called, and only
// while the client is live, so one that arrives after the end leaves no record.
class Answer : public webrtc::CreateSessionDescriptionObserver {
 public:
  Answer(ClientLife& life, std::function<void(Description)> next, bool forMac)
      : life_(life), next_(std::move(next)), forMac_(forMac) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* created) override {
    // WebRTC gives up ownership of the raw pointer here. Wrapping it first frees the description
    // even if the guarded step does not take it.
    Description description(created);
    life_.guard([&] { next_(std::move(description)); });
  }
  void OnFailure(webrtc::RTCError error) override {
    if (life_.isLive()) record_failed_step(forMac_, kCreateAnswer);
    life_.fail(error.message());
  }

 private:
  ClientLife& life_;
  const std::function<void(Description)> next_;
  const bool forMac_;
};

// Serves both the remote and the local description. `macStep_` says which of the two failed and is
// empty for a Windows host, so its presence alone decides whether a failure is recorded.
class Applied : public webrtc::SetSessionDescriptionObserver {
 public:
  Applied(ClientLife& life, std::function<void()> next, std::optional<int> macStep)
      : life_(life), next_(std::move(next)), macStep_(macStep) {}

  void OnSuccess() override { life_.guard(next_); }
  void OnFailure(webrtc::RTCError error) override {
    if (macStep_ && life_.isLive()) record_failed_step(true, *macStep_);
    life_.fail(error.message());
  }

 private:
  ClientLife& life_;
  const std::function<void()> next_;
  const std::optional<int> macStep_;
};

}  // namespace

// The result refers into `payload`, so it is valid only as long as that object lives and is
// unchanged. A missing "sdp" throws in at(), and a text of exactly 120,000 bytes still passes.
const std::string& checked_offer_sdp(const Json& payload) {
  const Json& text = payload.at("sdp");
  require(text.is_string(), "Invalid authenticated viewer description");
  const auto& sdp = text.get_ref<const std::string&>();
  require(sdp.size() <= kMaxSdpBytes && contains_text(sdp, "a=fingerprint:sha-256 "),
          "Invalid authenticated viewer description");
  return sdp;
}

void require_offer_media(const std::string& sdp, bool videoAllowed) {
  // The leading newline ties the match to the start of a line, so "m=video " inside another
  // attribute does not count.
  require(videoAllowed || !contains_text(sdp, "\nm=video "),
          "Unexpected RTP video on hardware data-channel session");
}

void ViewerNegotiator::answer(webrtc::PeerConnectionInterface& connection, const std::string& sdp) {
  // Both conditions are needed: the signaling state is still stable while SetRemoteDescription is
  // under way, and `negotiating_` covers that gap.
  require(!negotiating_ && connection.signaling_state() == webrtc::PeerConnectionInterface::kStable,
          "Overlapping viewer negotiation");
  Description description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
  require(description != nullptr, "Invalid viewer SDP");
  connection_ = &connection;
  // Set again for each offer, so candidates that follow a renewed offer wait until that offer has
  // been applied. The text was parsed first, so an unreadable offer leaves this state as it was.
  remoteApplied_ = false;
  negotiating_ = true;
  const auto observer =
      webrtc::make_ref_counted<Applied>(life_, [this] { remoteApplied(); }, mac_step(kApplyOffer));
  connection.SetRemoteDescription(observer.get(), description.release());
}

void ViewerNegotiator::remoteApplied() {
  if (recordForMac_) trace_event(ConnectionEvent::macViewerSignal, kOfferApplied);
  if (beforeAnswer_) beforeAnswer_(*connection_);
  // Set before the loop, as the description is now in place. The exchange empties the list first,
  // so each held candidate is added once, in order of arrival.
  remoteApplied_ = true;
  for (const Json& candidate : std::exchange(heldCandidates_, {})) addRemoteCandidate(candidate);
  if (recordForMac_) trace_event(ConnectionEvent::macViewerSignal, kAnswerAsked);
  const auto observer = webrtc::make_ref_counted<Answer>(
      life_, std::bind_front(&ViewerNegotiator::answerCreated, this), recordForMac_);
  connection_->CreateAnswer(observer.get(), {});
}

void ViewerNegotiator::answerCreated(Description description) {
  // The text is copied now because release() below gives the description away, while the signal
  // that carries it is sent later.
  const std::string sdp = description->ToString();
  if (recordForMac_) {
    trace_event(ConnectionEvent::macViewerSignal, kAnswered);
    trace_sdp_shape(sdp, kAnswerShapeBase);
  }
  const auto observer = webrtc::make_ref_counted<Applied>(
      life_,
      [this, sdp] {
        if (recordForMac_) trace_event(ConnectionEvent::macViewerSignal, kAnswerApplied);
        // Cleared before the answer goes out, so that an offer the host sends in response is not
        // taken for an overlapping one. The host gets no answer that failed to apply here.
        negotiating_ = false;
        sendSignal_({"answer", {{"type", "answer"}, {"sdp", sdp}}});
      },
      mac_step(kApplyAnswer));
  connection_->SetLocalDescription(observer.get(), description.release());
}

void ViewerNegotiator::takeRemoteCandidate(const Json& payload) {
  // Until the offer is applied, payloads are kept unchecked and validated when they are added. The
  // list takes 128 of them; the next one throws.
  if (remoteApplied_) return addRemoteCandidate(payload);
  require(heldCandidates_.size() < kMaxHeldCandidates, "Viewer ICE backlog exceeded");
  heldCandidates_.push_back(payload);
}

void ViewerNegotiator::addRemoteCandidate(const Json& payload) {
  if (recordForMac_) trace_event(ConnectionEvent::macViewerIce, 0);
  // A missing "mid" becomes empty and passes, but a missing "sdp" throws. "line" has to be present
  // and from 0 to 64.
  const std::string mid = payload.value("mid", "");
  const std::string sdp = payload.at("sdp");
  const std::optional<int> line = json_int(payload, "line");
  require(mid.size() <= kMaxMidBytes && sdp.size() <= kMaxCandidateBytes && line && *line >= 0 &&
              *line <= kLastMediaLine,
          "Invalid viewer ICE candidate");
  const auto candidate = webrtc::IceCandidate::Create(mid, *line, sdp);
  require(candidate != nullptr, "Viewer ICE candidate rejected");
  // A relayed candidate is dropped without an error, so the negotiation goes on with the others.
  // It has passed the size and parsing checks by then; a malformed one still throws.
  if (candidate->candidate().is_relay()) {
    if (recordForMac_) trace_event(ConnectionEvent::macViewerIce, 1);
    return;
  }
  require(connection_->AddIceCandidate(candidate.get()), "Viewer ICE candidate rejected");
}

void ViewerNegotiator::sendLocalCandidate(const webrtc::IceCandidate& candidate) {
  if (candidate.candidate().is_relay()) return;
  sendSignal_({"ice",
               {{"mid", candidate.sdp_mid()},
                {"line", candidate.sdp_mline_index()},
                {"sdp", candidate.ToString()}}});
}

}  // namespace pelmar
