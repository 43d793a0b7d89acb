/*
 * Runs the viewer's peer connection on its session thread. Calls from outside are posted there, or
 * wait for it when they need a result, and posted tasks pass through `life_`, which ends the
 * client once on failure. Incoming signals are opened by `authentication_` and dispatched: offers
 * and candidates to `negotiator_`, video offers to `screen_` or the Mac route. Channel bytes take
 * a similar fork. The time limits are checked only in tick(), so it has to be called regularly.
 */
#include "viewer/rtc/viewer_rtc.h"

#include "base/error.h"
#include "base/session_id.h"
#include "base/trace.h"
#include "protocol/channel_message.h"
#include "protocol/sdp_candidates.h"
#include "viewer/rtc/mac_diagnostics.h"
#include "viewer/rtc/viewer_channels.h"
#include "viewer/rtc/viewer_media.h"
#include "viewer/rtc/viewer_negotiator.h"
#include "viewer/session/host_screen.h"
#include "viewer/session/recovery_window.h"

namespace pelmar {
namespace {

constexpr int kMaxPendingSignals = 128;
constexpr std::size_t kMaxSignalMessageBytes = 270'000;
constexpr Seconds kLongestFirstConnection{30};
constexpr const char* kRecoveryExpired = "Viewer connection recovery expired";

// The numbers go into the trace as they are, from 1 for `lost` to 5 for `expiredAfterRestart`, so
// reordering the names changes what a trace means.
enum class Recovery { lost = 1, restarted, recovered, expired, expiredAfterRestart };

void trace(Recovery step) {
  trace_event(ConnectionEvent::windowsViewerIceRecovery, static_cast<int>(step));
}

// Whether `mac_` is set decides the host's kind for the client's whole life, and most branches
// below turn on it. WebRTC reports back through the privately inherited observer.
class Client final : public ViewerRTC, private webrtc::PeerConnectionObserver {
 public:
  Client(ViewerAuthentication& authentication, Callbacks callbacks, const Json& iceServers,
         std::shared_ptr<ViewerMacVideo> mac)
      : authentication_(authentication),
        callbacks_(std::move(callbacks)),
        mac_(std::move(mac)),
        media_(iceServers, mac_ != nullptr) {
    if (mac_) {
      negotiator_.beforeAnswer(receiveVideoOnly);
      negotiator_.recordForMac();
    }
  }
  ~Client() override { close(); }

  // The channels are closed on the session thread while it still runs; media_.close() then ends
  // the threads. A repeated call stops at the first line, so the destructor can call this after an
  // explicit close.
  void close() override {
    if (!life_.close()) return;
    media_.sessionThread().BlockingCall([this] { channels_.close(); });
    media_.close();
  }

  bool send(std::string_view label, const Json& message) override {
    // A password never travels as an ordinary message.
    if (message.contains("unlock") || message.contains("liveLockInput")) return false;
    // The reliable video label carries the Mac route's records, which are built in
    // sendMacRecord(), so callers cannot write to it directly.
    if (life_.isClosed() || label == kReliableVideoLabel) return false;
    const std::string text = message.dump();
    if (text.size() > kMaxControlBytes) return false;

    // Stays false on each early return and when a send throws, so the caller sees one kind of
    // refusal. The lambdas may refer to locals because BlockingCall waits for them.
    bool sent = false;
    const auto transmit = [&] { return channels_.send(label, text); };
    media_.sessionThread().BlockingCall([&] {
      if (!life_.isLive() || !connected_) return;
      // A Mac's files and library keep channels of their own; all else takes its route.
      if (mac_ && label != kFileTransferLabel && label != kMediaLabel) {
        ignore_failure([&] { sent = sendToMac(label, message); });
        return;
      }
      // Control messages pass through `screen_`, which gets the time and the means to transmit;
      // messages for other channels are sent at once.
      ignore_failure([&] {
        sent = label == kControlLabel ? screen_.sendControl(message, monotonic_now(), transmit)
                                      : transmit();
      });
    });
    return sent;
  }

  void receiveSignal(Json message) override {
    if (life_.isClosed()) return;
    // The old count is compared: 128 tasks may wait, and the next call finds 128, takes its own
    // increment back and is dropped. The exchange lets just one caller post the failure, even if
    // several threads overflow together.
    if (pendingSignals_++ >= kMaxPendingSignals) {
      --pendingSignals_;
      if (!backlogReported_.exchange(true)) {
        post([this] { life_.fail("Viewer signaling backlog exceeded"); });
      }
      return;
    }
    post([this, message = std::move(message)] {
      // Lowered before delivery, so a message that throws does not keep its place in the count.
      --pendingSignals_;
      deliverSignal(message);
    });
  }

  void receiveHostDocument(std::string document, std::int64_t receivedAt) override {
    if (life_.isClosed()) return;
    // Signals and documents share one count: with 100 signals waiting, 28 documents still fit.
    if (pendingSignals_++ >= kMaxPendingSignals) {
      --pendingSignals_;
      if (!backlogReported_.exchange(true)) {
        post([this] { life_.fail("Viewer signaling backlog exceeded"); });
      }
      return;
    }
    post([this, document = std::move(document), receivedAt] {
      --pendingSignals_;
      deliverHostDocument(document, receivedAt);
    });
  }

  // Builds the unlock message itself, since send() refuses that key. `stillWanted` is asked on the
  // session thread just before sending, so a withdrawal made while this call waited still counts.
  // The caller is blocked meanwhile, so `stillWanted` must not wait for the caller's thread.
  bool submitMacUnlock(const std::string& password,
                       const std::function<bool()>& stillWanted) override {
    if (life_.isClosed() || !mac_) return false;
    bool sent = false;
    media_.sessionThread().BlockingCall([&] {
      if (!life_.isLive() || !connected_ || !authentication_.hostSignalsReady()) return;
      if (!stillWanted()) return;
      ignore_failure([&] {
        sent = mac_->sendControl({{"unlock", {{"_0", password}}}}, macSender(kMacSendLimit));
      });
    });
    return sent;
  }

  void requestKeyframe(const std::string& streamId) override {
    if (life_.isClosed()) return;
    normalize_session_id(streamId);
    if (mac_) {
      return post([this, streamId] {
        // A refused send drops the request; the next one comes soon enough.
        ignore_failure(
            [&] { mac_->requestKeyframe(streamId, monotonic_now(), macSender(kMacSendLimit)); });
      });
    }
    // A Windows host is asked by a signal, whereas a Mac gets the request over its video route.
    post([this, streamId] {
      ignore_failure([&] { sendSignal({"windows-brim-keyframe", {{"id", streamId}}}); });
    });
  }

  void setAudioPlayout(bool on) override {
    post([this, on] { media_.setAudioPlayout(on); });
  }

  void tick() override {
    post([this] { supervise(monotonic_now()); });
  }

 private:
  using ConnectionState = webrtc::PeerConnectionInterface::PeerConnectionState;

  // The thread ends in close(), so no task outlives this.
  void post(std::function<void()> task) {
    // Checked here to avoid posting to ended threads, and again by the guard when the task runs,
    // as the client may end in between.
    if (life_.isClosed()) return;
    media_.sessionThread().PostTask([this, task = std::move(task)] { life_.guard(task); });
  }

  void sendSignal(const Signal& signal) {
    if (life_.isLive()) authentication_.sendSignal(signal, callbacks_.owner);
  }

  void deliverSignal(const Json& message) {
    // The limit applies to the message written out again as JSON, so whitespace in the received
    // text plays no part.
    require(dump_json(message).size() <= kMaxSignalMessageBytes, "Viewer signal packet too large");
    // A greeting has "hello" as its sole member. With a second member beside it, the message goes
    // to acceptSignal() like the rest.
    if (message.size() == 1 && message.contains("hello")) {
      return authentication_.acceptHostHello(message);
    }
    for (const Signal& signal : authentication_.acceptSignal(message, monotonic_now())) {
      life_.guard([&] { dispatchSignal(signal); });
    }
  }

  void deliverHostDocument(const std::string& document, std::int64_t receivedAt) {
    const HostDocument opened = authentication_.openHostDocument(document, receivedAt);
    // Traced before the rejection is checked, so a declined document still leaves a record with
    // its number of signals.
    trace_event(
        opened.related ? ConnectionEvent::macViewerVerified : ConnectionEvent::macViewerUnrelated,
        static_cast<int>(opened.signals.size()));
    require(opened.rejection.empty(), "Remote connection declined");
    for (const Signal& signal : opened.signals) life_.guard([&] { dispatchSignal(signal); });
  }

  void dispatchSignal(const Signal& signal) {
    if (mac_) return dispatchMacSignal(signal);
    if (signal.kind == "offer") return offer(signal.payload);
    if (signal.kind == "ice") return negotiator_.takeRemoteCandidate(signal.payload);
    if (signal.kind == "windows-brim-offer") return screen_.acceptWindowsVideoOffer(signal.payload);
    if (signal.kind == "ping") return sendSignal({"pong", nullptr});
    // A pong needs no reply and is accepted silently; any kind not named above throws.
    require(signal.kind == "pong", "Unsupported viewer signal");
  }

  void dispatchMacSignal(const Signal& signal) {
    // 5 stands for every other kind. The number is traced first, so a refused signal shows too.
    // "brim-quality" has a number but is refused below: in this code it goes from the viewer to
    // the host.
    const int kind = signal.kind == "offer"          ? 1
                     : signal.kind == "ice"          ? 2
                     : signal.kind == "brim-offer"   ? 3
                     : signal.kind == "brim-quality" ? 4
                                                     : 5;
    trace_event(ConnectionEvent::macViewerSignal, kind);
    if (signal.kind == "offer") return offer(signal.payload);
    if (signal.kind == "ice") return negotiator_.takeRemoteCandidate(signal.payload);
    if (signal.kind == "brim-offer") return acceptMacVideo(signal.payload);
    throw std::runtime_error("Unsupported viewer signal");
  }

  void acceptMacVideo(const Json& offer) {
    require(authentication_.hostSignalsReady() && authentication_.isMac(),
            "Unverified Mac video offer");
    // The screen gets a description only when acceptOffer() returns true, but the route is given a
    // chance to start either way.
    if (mac_->acceptOffer(offer)) screen_.acceptMacStream(mac_->streamDescription());
    macStart();
  }

  // Every video transceiver only receives: the Mac's RTP video is never decoded.
  static void receiveVideoOnly(webrtc::PeerConnectionInterface& connection) {
    for (const auto& transceiver : connection.GetTransceivers()) {
      if (transceiver->media_type() != webrtc::MediaType::VIDEO) continue;
      require(transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kRecvOnly).ok(),
              "Mac video anchor direction unavailable");
    }
  }

  ViewerMacVideo::Sender macSender(std::size_t limit) {
    return [this, limit](ByteSpan record) { return sendMacRecord(record, limit); };
  }

  // Returns false instead of throwing when the route has no identity yet, the client has ended or
  // the record is too large. The identity goes along with the record, and `limit` differs by the
  // kind of message.
  bool sendMacRecord(ByteSpan record, std::size_t limit) {
    if (!mac_ || !life_.isLive() || mac_->identity().empty() ||
        record.size() > kMaxMacRecordBytes) {
      return false;
    }
    return channels_.sendParts(kReliableVideoLabel, mac_->identity(), record, kMaxMacRoutePartBytes,
                               limit, kMacSendMargin);
  }

  // Called after a video offer, on news of the reliable video channel and on every tick, because
  // the route's conditions can be met in any order. admit() therefore runs many times.
  void macStart() {
    if (mac_ && life_.isLive()) mac_->admit(macSender(kMacSendLimit));
  }

  // Of a Mac's channels, just the reliable video one goes to its route. Control messages found
  // there come back to `screen_` through the last callback.
  void receiveChannel(std::string_view label, ByteSpan bytes, bool binary) {
    if (!mac_ || label != kReliableVideoLabel) return screen_.receiveChannel(label, bytes, binary);
    mac_->receive(bytes, binary, macSender(kMacSendLimit), callbacks_.macPacket,
                  [this](const Json& control) { screen_.receiveMacControl(control); });
  }

  bool sendToMac(std::string_view label, const Json& message) {
    if (label != kControlLabel && label != kPointerLabel && label != kClipboardLabel) return false;
    if (message.contains("qualitySettings")) {
      if (label != kControlLabel) return false;
      // Quality settings travel as a signal, not on the channel. They are validated first, and
      // `mac_` takes them over only after sendSignal() has returned, so a throw leaves its
      // settings unchanged.
      require(mac_->validQuality(message), "Invalid Mac quality settings");
      sendSignal({"brim-quality", message});
      mac_->takeQuality(message);
      return true;
    }
    if (message.contains("quality") || message.contains("windowsConfigure")) return false;
    return mac_->sendControl(message, macSender(mac_send_limit(message)));
  }

  // The kind is read from the nested input: {"input": {"_0": {"kind": "mouseMove"}}} gets the
  // pointer limit and "gamepad" the gamepad limit. A message without that shape gets the general
  // one.
  static std::size_t mac_send_limit(const Json& message) {
    const Json* input = json_member(message, "input");
    const Json* inner = input && input->is_object() ? json_member(*input, "_0") : nullptr;
    if (inner && json_string_equals(*inner, "kind", "mouseMove")) return kMacPointerSendLimit;
    if (inner && json_string_equals(*inner, "kind", "gamepad")) return kMacGamepadSendLimit;
    return kMacSendLimit;
  }

  void offer(const Json& payload) {
    // A Mac's offer is traced as it arrives, and its shape before its candidates are checked, so
    // that one refused here still shows both.
    if (mac_) trace_event(ConnectionEvent::macViewerOffer, 0);
    require(authentication_.hostSignalsReady() && json_string_equals(payload, "type", "offer"),
            "Unverified viewer offer");
    const std::string& sdp = checked_offer_sdp(payload);
    if (mac_) trace_sdp_shape(sdp, kOfferShapeBase);
    sdp_ice_candidate_filter(sdp);
    // The first offer creates the connection and later ones reuse it. `createdAt_` is thus set
    // once, and a renewed offer does not extend the time allowed for the first connection.
    if (!media_.connection()) {
      media_.createConnection(*this);
      createdAt_ = monotonic_now();
    }
    require_offer_media(sdp, mac_ != nullptr);
    negotiator_.answer(*media_.connection(), sdp);
    // Only a Windows host's restart stretches the recovery window.
    if (!mac_ && recovery_.noteIceCredentials(sdp, monotonic_now(), everConnected_)) {
      trace(Recovery::restarted);
    }
  }

  // Runs on every tick. A Mac's route is started and ticked before the limits are checked, and the
  // limit for a first connection comes last.
  void supervise(TimePoint now) {
    authentication_.checkSignalOrder(now);
    if (mac_) {
      macStart();
      mac_->tick(now, macSender(kMacSendLimit));
    }
    screen_.reportLateRequest(now);
    if (recovery_.expired(now)) {
      if (everConnected_ && !mac_) {
        trace(recovery_.sawRestart() ? Recovery::expiredAfterRestart : Recovery::expired);
      }
      return life_.fail(kRecoveryExpired);
    }
    // Applies until the first connection. With the connection created at 100 s, a tick at 129 s
    // passes and one at 130 s throws. Before any offer there is no start time, hence no limit.
    require(everConnected_ || !createdAt_ || now - *createdAt_ < kLongestFirstConnection,
            kRecoveryExpired);
  }

  // Turns WebRTC's states into the owner's. A failed state throws before the first connection, and
  // for a Mac also after it; a Windows host that was once connected gets the recovery window
  // instead. A mere disconnection does not throw here.
  void followConnection(ConnectionState state) {
    using enum ConnectionState;
    if (state == kConnecting) {
      callbacks_.connectionState(State::connecting);
    } else if (state == kConnected) {
      authentication_.markConnected();
      connected_ = everConnected_ = true;
      // clear() stands first so that it also runs for a Mac, where just the trace is left out.
      if (recovery_.clear() && !mac_) trace(Recovery::recovered);
      callbacks_.connectionState(State::connected);
    } else if (state == kDisconnected || state == kFailed) {
      // A Mac's connection is not recovered: once failed, it is over.
      require((everConnected_ && !mac_) || state != kFailed, "Viewer media connection failed");
      connected_ = false;
      // After a Windows host's connection, each loss is reported once.
      const bool isNews = recovery_.noteLoss(monotonic_now());
      // A disconnected state followed by a failed one in the same outage reaches the owner once.
      // Before the first connection, or with a Mac, the owner hears of each.
      if (everConnected_ && !mac_ && !isNews) return;
      if (everConnected_ && !mac_) trace(Recovery::lost);
      callbacks_.connectionState(State::disconnected);
    } else if (state == kClosed) {
      connected_ = false;
      recovery_.clear();
      callbacks_.connectionState(State::closed);
    }
  }

  void OnConnectionChange(ConnectionState state) override {
    // A Mac's states are traced also once the client has ended, as its connection closes.
    if (mac_) trace_event(ConnectionEvent::macViewerRTCState, static_cast<int>(state));
    life_.guard([&] { followConnection(state); });
  }
  void OnIceCandidate(const webrtc::IceCandidate* candidate) override {
    life_.guard([&] { negotiator_.sendLocalCandidate(*candidate); });
  }
  void OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    channels_.accept(std::move(channel));
  }
  void OnTrack(webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    // No guard surrounds this callback, so the failure goes straight to `life_`; a throw would
    // escape into WebRTC.
    if (transceiver->media_type() != webrtc::MediaType::AUDIO && !mac_) {
      life_.fail("Unexpected RTP video on hardware stream");
    }
  }
  // WebRTC declares these two pure virtual, so they need bodies although nothing here depends on
  // them.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  ViewerAuthentication& authentication_;
  const Callbacks callbacks_;
  // Has to stay declared before `media_` and `channels_`, whose initialisers test it. The
  // constructor's parameter of the same name has been moved from by then.
  const std::shared_ptr<ViewerMacVideo> mac_;
  // The handler for a failure. It uses `media_`, which is constructed later, so it must not run
  // during construction. It silences the sound before telling the owner, and setAudioPlayout()
  // belongs to the session thread; that is why failures noticed on a caller's thread are posted.
  ClientLife life_{[this](const std::string& text) {
    if (mac_) {
      const MacFailureCode failure = mac_failure_code(text);
      if (failure.section) trace_event(ConnectionEvent::macViewerSignal, *failure.section);
      trace_event(ConnectionEvent::macViewerFailure, failure.code);
    }
    media_.setAudioPlayout(false);
    callbacks_.failed(text);
  }};
  ViewerMedia media_;
  HostScreen screen_{authentication_, callbacks_, std::bind_front(&Client::sendSignal, this)};
  ViewerNegotiator negotiator_{life_, std::bind_front(&Client::sendSignal, this)};
  ViewerChannels channels_{life_, mac_ != nullptr, std::bind_front(&Client::receiveChannel, this),
                           [this](std::string_view label) {
                             if (label == kReliableVideoLabel) macStart();
                           }};
  RecoveryWindow recovery_;
  std::optional<TimePoint> createdAt_;
  // `connected_` follows the present state and gates sending, while `everConnected_` stays true
  // after the first success and selects which time limits apply. Both are plain because the
  // session thread uses them; the two below are atomic because callers' threads change them too.
  bool connected_ = false;
  bool everConnected_ = false;
  std::atomic<int> pendingSignals_ = 0;
  std::atomic<bool> backlogReported_ = false;
};

}  // namespace

// Checks the arguments before any thread is started. The route has to be present for a Mac and
// absent for Windows, and a Mac also needs a receiver for its packets. The other callbacks are not
// checked here.
std::unique_ptr<ViewerRTC> ViewerRTC::create(ViewerAuthentication& authentication,
                                             Callbacks callbacks, const Json& iceServers,
                                             std::shared_ptr<ViewerMacVideo> mac) {
  require(callbacks.owner && callbacks.control, "Missing viewer connection owner");
  require((mac != nullptr) == authentication.isMac(), "Viewer transport path mismatch");
  require(!mac || callbacks.macPacket, "Mac GPU packet receiver missing");
  return std::make_unique<Client>(authentication, std::move(callbacks), iceServers, std::move(mac));
}

}  // namespace pelmar
