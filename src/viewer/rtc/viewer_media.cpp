/*
 * Builds and takes down the WebRTC side of a viewer: three threads, an audio device for playing, a
 * factory and one peer connection. The constructor checks the ICE servers and starts the threads;
 * createConnection then opens the audio output and makes the factory and the connection. No
 * picture is decoded by these factories, since both kinds of video decoder factory return null.
 * close releases the objects in reverse order, on the threads they belong to, before it stops
 * those threads.
 */
#include "viewer/rtc/viewer_media.h"

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/make_ref_counted.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "base/check.h"
#include "viewer/rtc/receiver_audio.h"
#include "viewer/rtc/stun_servers.h"

namespace pelmar {
namespace {

// Serves for encoders and decoders alike, as both factories ask for the same two methods. With no
// formats listed, there is no video codec to negotiate.
template <typename Factory, typename Codec>
class NoCodecs final : public Factory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {}; }
  std::unique_ptr<Codec> Create(const webrtc::Environment&,
                                const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};
using NoVideoEncoder = NoCodecs<webrtc::VideoEncoderFactory, webrtc::VideoEncoder>;
using NoVideoDecoder = NoCodecs<webrtc::VideoDecoderFactory, webrtc::VideoDecoder>;

// Lets a Mac's RTP video section be accepted: it names the library's software formats, and
// decodes none. The Mac's picture arrives on its own route.
class MacAnchorDecoder final : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return software_->GetSupportedFormats();
  }
  std::unique_ptr<webrtc::VideoDecoder> Create(const webrtc::Environment&,
                                               const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> software_ =
      webrtc::CreateBuiltinVideoDecoderFactory();
};

}  // namespace

webrtc::PeerConnectionInterface::IceServers viewer_ice_servers(const Json& list) {
  webrtc::PeerConnectionInterface::IceServers servers;
  for (std::vector<std::string>& urls : stun_server_urls(list)) {
    servers.emplace_back().urls = std::move(urls);
  }
  return servers;
}

// A bad server list throws in the initialiser, before any thread is started.
ViewerMedia::ViewerMedia(const Json& iceServers, bool macAnchor)
    : iceServers_(viewer_ice_servers(iceServers)), macAnchor_(macAnchor) {
  network_->SetName("Viewer network", nullptr);
  audio_->SetName("Viewer audio", nullptr);
  session_->SetName("Viewer session", nullptr);
  require(network_->Start() && audio_->Start() && session_->Start(), "Viewer threads unavailable");
}

void ViewerMedia::openAudioOutput() {
  std::exception_ptr failure;
  // An exception must not leave the task on the audio thread, so it is carried back and thrown
  // again on the calling thread. The call blocks, which keeps the captured local alive.
  audio_->BlockingCall([&] {
    try {
      // COM is entered first because ReceiverAudio has to be made on a thread that has done so.
      check_hr(apartment_.emplace().result(), "Viewer audio COM");
      audioDevice_ = webrtc::make_ref_counted<ReceiverAudio>();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void ViewerMedia::createConnection(webrtc::PeerConnectionObserver& observer) {
  using Connection = webrtc::PeerConnectionInterface;
  openAudioOutput();
  // The encoder factory offers nothing, so no video can be sent. The decoder factory offers
  // nothing either, unless a Mac's video section has to be accepted.
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), audio_.get(), session_.get(), audioDevice_,
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      std::make_unique<NoVideoEncoder>(),
      macAnchor_
          ? std::unique_ptr<webrtc::VideoDecoderFactory>(std::make_unique<MacAnchorDecoder>())
          : std::make_unique<NoVideoDecoder>(),
      /*audio_mixer=*/nullptr, /*audio_processing=*/nullptr);
  require(factory_ != nullptr, "Viewer media factory unavailable");

  Connection::RTCConfiguration configuration;
  configuration.servers = iceServers_;
  // All media share one transport, and RTCP must share it with RTP, so a description without RTCP
  // multiplexing is refused.
  configuration.bundle_policy = Connection::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = Connection::kRtcpMuxPolicyRequire;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // The connection keeps a plain pointer to the observer, which must stay alive until the
  // connection is closed.
  auto created = factory_->CreatePeerConnectionOrError(
      configuration, webrtc::PeerConnectionDependencies(&observer));
  require(created.ok(), "Viewer media connection unavailable");
  connection_ = created.MoveValue();
  connection_->SetAudioRecording(false);
  // Applies a choice that setAudioPlayout stored in playout_ before there was a connection.
  connection_->SetAudioPlayout(playout_);
}

void ViewerMedia::setAudioPlayout(bool on) {
  playout_ = on;
  if (connection_) connection_->SetAudioPlayout(on);
}

void ViewerMedia::close() {
  session_->BlockingCall([this] {
    // The test lets close run when createConnection failed or was not called.
    if (connection_) connection_->Close();
    connection_ = nullptr;
    factory_ = nullptr;
  });
  audio_->BlockingCall([this] {
    // The factory was given its own reference to the device, so it is released before this. The
    // device then goes on the thread that entered COM, before the apartment does.
    audioDevice_ = nullptr;
    apartment_.reset();
  });
  // Stopped last, because the blocking calls above need running threads.
  session_->Stop();
  audio_->Stop();
  network_->Stop();
}

}  // namespace pelmar
