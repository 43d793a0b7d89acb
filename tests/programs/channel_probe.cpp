// The other end of bare data channels, built on the host's own WebRTC library: it answers one
// offer, and then each text message "N" on a channel the offer opens with N bytes in
// 32,768-byte binary messages, as the media library's ranges come. It sends as the host's media
// pump does, as much as fits a 262,144-byte buffer and the rest as the buffer drains, and
// nothing else: no session, no files, no reading. On the channel labelled "counted" it keeps a
// running count of the buffered amount; on any other it asks the channel before each message, as
// the media pump does.
#include <winsock2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "rig/windows/agent/serve.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace {

constexpr std::size_t kPacket = 32'768;
constexpr std::uint64_t kBuffer = 262'144;

class SilentAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {};

// Sends what is asked for, on the signalling thread, where the channel's events come.
class Sender final : public webrtc::DataChannelObserver {
 public:
  explicit Sender(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : channel_(std::move(channel)), counted_(channel_->label() == "counted") {
    channel_->RegisterObserver(this);
  }
  ~Sender() override { channel_->UnregisterObserver(); }

  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::uint64_t count = 0;
    const char* text = buffer.data.cdata<char>();
    const auto [end, error] = std::from_chars(text, text + buffer.size(), count);
    if (buffer.binary || error != std::errc() || end != text + buffer.size()) return;
    left_ += count;
    pump();
  }
  void OnBufferedAmountChange(std::uint64_t drained) override {
    count_ -= std::min(drained, count_);
    pump();
  }

 private:
  void pump() {
    while (left_ > 0) {
      const std::size_t size = left_ < kPacket ? static_cast<std::size_t>(left_) : kPacket;
      if ((counted_ ? count_ : channel_->buffered_amount()) + size > kBuffer) return;
      count_ += size;
      if (!channel_->Send({webrtc::CopyOnWriteBuffer(payload_.data(), size), true})) return;
      left_ -= size;
    }
  }

  const webrtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  const bool counted_;
  const std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(kPacket);
  std::uint64_t left_ = 0;
  // Every send adds its size; each drain that the channel reports takes it off.
  std::uint64_t count_ = 0;
};

class Answerer final : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    senders.push_back(std::make_unique<Sender>(std::move(channel)));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    const std::scoped_lock lock(mutex);
    gathered = true;
    changed.notify_all();
  }

  std::vector<std::unique_ptr<Sender>> senders;
  std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
};

class Created : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit Created(std::function<void(webrtc::SessionDescriptionInterface*)> done)
      : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override { done_(description); }
  void OnFailure(webrtc::RTCError error) override {
    std::fprintf(stderr, "answer failed: %s\n", error.message());
    std::abort();
  }

 private:
  const std::function<void(webrtc::SessionDescriptionInterface*)> done_;
};

class Set : public webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(webrtc::RTCError error) override {
    std::fprintf(stderr, "description refused: %s\n", error.message());
    std::abort();
  }
};

}  // namespace

int main() {
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  webrtc::InitializeSSL();
  const auto network = webrtc::Thread::CreateWithSocketServer();
  const auto worker = webrtc::Thread::Create();
  const auto signaling = webrtc::Thread::Create();
  if (!network->Start() || !worker->Start() || !signaling->Start()) return 1;
  const auto factory = webrtc::CreatePeerConnectionFactory(
      network.get(), worker.get(), signaling.get(), webrtc::make_ref_counted<SilentAudioDevice>(),
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      /*video_encoder_factory=*/nullptr, webrtc::CreateBuiltinVideoDecoderFactory(), nullptr,
      nullptr);
  if (!factory) return 1;

  Answerer answerer;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  rig::Operations operations;
  operations["answer"] = [&](const nlohmann::json& request) -> nlohmann::json {
    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    auto created = factory->CreatePeerConnectionOrError(
        configuration, webrtc::PeerConnectionDependencies(&answerer));
    if (!created.ok()) throw std::runtime_error(created.error().message());
    connection = created.MoveValue();
    webrtc::SdpParseError error;
    auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer,
                                                  request.at("sdp").get<std::string>(), &error);
    if (!offer) throw std::runtime_error(error.description);
    connection->SetRemoteDescription(webrtc::make_ref_counted<Set>().get(), offer.release());
    connection->CreateAnswer(
        webrtc::make_ref_counted<Created>([&](webrtc::SessionDescriptionInterface* answer) {
          connection->SetLocalDescription(webrtc::make_ref_counted<Set>().get(), answer);
        }).get(),
        {});
    std::unique_lock lock(answerer.mutex);
    if (!answerer.changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return answerer.gathered; })) {
      throw std::runtime_error("no candidates gathered");
    }
    std::string sdp;
    signaling->BlockingCall([&] { connection->local_description()->ToString(&sdp); });
    return {{"sdp", sdp}, {"type", "answer"}};
  };
  rig::serve(operations);
  signaling->BlockingCall([&] {
    answerer.senders.clear();
    if (connection) connection->Close();
    connection = nullptr;
  });
}
