// The account runtime and the real peer, over a screen that sends no picture. It lets scenarios
// drive input without a graphics device, and hear why each session ended.
#include <winsock2.h>

#include <mutex>

#include "account/approved_viewer_store.h"
#include "account/windows_account.h"
#include "api/make_ref_counted.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "host/system_sound.h"
#include "host/testing.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"
#include "rig/windows/agent/serve.h"
#include "rtc_base/ssl_adapter.h"
#include "transport/protected_settings.h"

using namespace pelmar;

namespace {

std::mutex mutex;
Json state = Json::object();
Json ends = Json::array();

struct H264Only : webrtc::VideoEncoderFactory {
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("H264",
                                   {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}})};
  }
  std::unique_ptr<webrtc::VideoEncoder> Create(const webrtc::Environment&,
                                               const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

struct IdleSource : webrtc::VideoTrackSource {
  IdleSource() : VideoTrackSource(/*remote=*/false) {}
  webrtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster; }
  webrtc::VideoBroadcaster broadcaster;
};

struct BlankScreen : fake::Screen {
  std::unique_ptr<webrtc::VideoEncoderFactory> makeEncoderFactory() override {
    return std::make_unique<H264Only>();
  }
  webrtc::VideoTrackSourceInterface* trackSource() override { return source.get(); }
  webrtc::scoped_refptr<IdleSource> source = webrtc::make_ref_counted<IdleSource>();
};

CapturedDisplay primary_display() {
  const HMONITOR monitor = MonitorFromPoint({}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  return {.deviceName = info.szDevice, .rect = info.rcMonitor, .monitor = monitor};
}

std::shared_ptr<HostPeer> make_peer(PeerSettings settings) {
  settings.reportFailure = [report = settings.reportFailure](const std::string& reason) {
    report(reason);
    const std::scoped_lock lock(mutex);
    ends.push_back(reason);
  };
  auto screen = std::make_unique<BlankScreen>();
  screen->display = primary_display();
  return make_host_peer_with(std::move(settings),
                             {.screen = std::move(screen), .sound = make_system_sound()});
}

Json remember(const Json& request) {
  ApprovedViewerStore::load(request.at("host"), request.at("user"), approved_viewers_key_path())
      .remember(request.at("viewer"), "Phone");
  return nullptr;
}

void note(Json event) {
  const std::scoped_lock lock(mutex);
  if (event.at("type") == "state") state = std::move(event);
}

}  // namespace

int main() {
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  webrtc::InitializeSSL();
  WindowsAccount account(note, {.makePeer = make_peer});
  const auto read = [](const Json& value) {
    return [&value](const Json&) {
      const std::scoped_lock lock(mutex);
      return value;
    };
  };
  rig::serve(
      {{"post", [&](const Json& request) { return account.post(request.at("command")), Json(); }},
       {"remember", remember},
       {"state", read(state)},
       {"ends", read(ends)}});
}
