#include "viewer/rtc/viewer_rtc.h"

#include "base/error.h"
#include "base/session_id.h"
#include "base/trace.h"
#include "protocol/channel_message.h"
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

enum class Recovery { lost = 1, restarted, recovered, expired, expiredAfterRestart };

void trace(Recovery step) {
  trace_event(ConnectionEvent::windowsViewerIceRecovery, static_cast<int>(step));
}

class Client final : public ViewerRTC, private webrtc::PeerConnectionObserver {
 public:
  Client(ViewerAuthentication& authentication, Callbacks callbacks, const Json& iceServers)
      : authentication_(authentication), callbacks_(std::move(callbacks)), media_(iceServers) {}
  ~Client() override { close(); }

  void close() override {
    if (!life_.close()) return;
    media_.sessionThread().BlockingCall([this] { channels_.close(); });
    media_.close();
  }

  bool send(std::string_view label, const Json& message) override {
    // A password never travels as an ordinary message.
    if (message.contains("unlock") || message.contains("liveLockInput")) return false;
    if (life_.isClosed() || label == kReliableVideoLabel) return false;
    const std::string text = message.dump();
    if (text.size() > kMaxControlBytes) return false;

    bool sent = false;
    const auto transmit = [&] { return channels_.send(label, text); };
    media_.sessionThread().BlockingCall([&] {
      if (!life_.isLive() || !connected_) return;
      ignore_failure([&] {
        sent = label == kControlLabel ? screen_.sendControl(message, monotonic_now(), transmit)
                                      : transmit();
      });
    });
    return sent;
  }

  void receiveSignal(Json message) override {
    if (life_.isClosed()) return;
    if (pendingSignals_++ >= kMaxPendingSignals) {
      --pendingSignals_;
      if (!backlogReported_.exchange(true)) {
        post([this] { life_.fail("Viewer signaling backlog exceeded"); });
      }
      return;
    }
    post([this, message = std::move(message)] {
      --pendingSignals_;
      deliverSignal(message);
    });
  }

  void requestKeyframe(const std::string& streamId) override {
    if (life_.isClosed()) return;
    normalize_session_id(streamId);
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
    if (life_.isClosed()) return;
    media_.sessionThread().PostTask([this, task = std::move(task)] { life_.guard(task); });
  }

  void sendSignal(const Signal& signal) {
    if (life_.isLive()) authentication_.sendSignal(signal, callbacks_.owner);
  }

  void deliverSignal(const Json& message) {
    require(dump_json(message).size() <= kMaxSignalMessageBytes, "Viewer signal packet too large");
    if (message.size() == 1 && message.contains("hello")) {
      return authentication_.acceptHostHello(message);
    }
    for (const Signal& signal : authentication_.acceptSignal(message, monotonic_now())) {
      life_.guard([&] { dispatchSignal(signal); });
    }
  }

  void dispatchSignal(const Signal& signal) {
    if (signal.kind == "offer") return offer(signal.payload);
    if (signal.kind == "ice") return negotiator_.takeRemoteCandidate(signal.payload);
    if (signal.kind == "windows-brim-offer") return screen_.acceptWindowsVideoOffer(signal.payload);
    if (signal.kind == "ping") return sendSignal({"pong", nullptr});
    require(signal.kind == "pong", "Unsupported viewer signal");
  }

  void offer(const Json& payload) {
    require(authentication_.hostSignalsReady() && json_string_equals(payload, "type", "offer"),
            "Unverified viewer offer");
    const std::string& sdp = checked_offer_sdp(payload);
    if (!media_.connection()) {
      media_.createConnection(*this);
      createdAt_ = monotonic_now();
    }
    negotiator_.answer(*media_.connection(), sdp);
    if (recovery_.noteIceCredentials(sdp, monotonic_now(), everConnected_)) {
      trace(Recovery::restarted);
    }
  }

  void supervise(TimePoint now) {
    authentication_.checkSignalOrder(now);
    screen_.reportLateRequest(now);
    if (recovery_.expired(now)) {
      if (everConnected_) {
        trace(recovery_.sawRestart() ? Recovery::expiredAfterRestart : Recovery::expired);
      }
      return life_.fail(kRecoveryExpired);
    }
    require(everConnected_ || !createdAt_ || now - *createdAt_ < kLongestFirstConnection,
            kRecoveryExpired);
  }

  void followConnection(ConnectionState state) {
    using enum ConnectionState;
    if (state == kConnected) {
      authentication_.markConnected();
      connected_ = everConnected_ = true;
      if (recovery_.clear()) trace(Recovery::recovered);
      callbacks_.connectionState(State::connected);
    } else if (state == kDisconnected || state == kFailed) {
      require(everConnected_ || state != kFailed, "Viewer media connection failed");
      connected_ = false;
      // After a connection, each loss is reported once.
      const bool isNews = recovery_.noteLoss(monotonic_now());
      if (everConnected_ && !isNews) return;
      if (everConnected_) trace(Recovery::lost);
      callbacks_.connectionState(State::disconnected);
    } else if (state == kClosed) {
      connected_ = false;
      recovery_.clear();
      callbacks_.connectionState(State::closed);
    }
  }

  void OnConnectionChange(ConnectionState state) override {
    life_.guard([&] { followConnection(state); });
  }
  void OnIceCandidate(const webrtc::IceCandidate* candidate) override {
    life_.guard([&] { negotiator_.sendLocalCandidate(*candidate); });
  }
  void OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    channels_.accept(std::move(channel));
  }
  void OnTrack(webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    if (transceiver->media_type() != webrtc::MediaType::AUDIO) {
      life_.fail("Unexpected RTP video on hardware stream");
    }
  }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  ViewerAuthentication& authentication_;
  const Callbacks callbacks_;
  ClientLife life_{[this](const std::string& text) {
    media_.setAudioPlayout(false);
    callbacks_.failed(text);
  }};
  ViewerMedia media_;
  HostScreen screen_{authentication_, callbacks_, std::bind_front(&Client::sendSignal, this)};
  ViewerNegotiator negotiator_{life_, std::bind_front(&Client::sendSignal, this)};
  ViewerChannels channels_{life_, std::bind_front(&HostScreen::receiveChannel, &screen_)};
  RecoveryWindow recovery_;
  std::optional<TimePoint> createdAt_;
  bool connected_ = false;
  bool everConnected_ = false;
  std::atomic<int> pendingSignals_ = 0;
  std::atomic<bool> backlogReported_ = false;
};

}  // namespace

std::unique_ptr<ViewerRTC> ViewerRTC::create(ViewerAuthentication& authentication,
                                             Callbacks callbacks, const Json& iceServers) {
  require(callbacks.owner && callbacks.control, "Missing viewer connection owner");
  return std::make_unique<Client>(authentication, std::move(callbacks), iceServers);
}

}  // namespace pelmar
