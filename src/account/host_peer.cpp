#include "account/host_peer.h"

#include "host/direct_mapping.h"
#include "host/peer.h"
#include "host/system_displays.h"
#include "host/system_sound.h"
#include "host/video_screen.h"
#include "host/windows_file_services.h"

namespace pelmar {
namespace {

class WebRtcHostPeer final : public HostPeer {
 public:
  WebRtcHostPeer(PeerSettings settings, PeerServices services)
      : peer_(std::move(settings), std::move(services)) {}

  void start() override { peer_.start(); }
  void close() override { peer_.close(); }
  void receive(const Signal& signal) override { peer_.receive(signal.kind, signal.payload); }
  void preferencesChanged() override { peer_.preferencesChanged(); }

  Status status() const override {
    const CurtainState curtain = peer_.curtain();
    return {.connected = peer_.ready(),
            .filesOnly = is_files_only_session(peer_),
            .curtainActive = curtain.active,
            .curtainAvailable = curtain.available};
  }
  Json diagnostics() const override { return peer_.statusDocument(); }

  void stopScreen(std::function<void(const std::string&)> done) override {
    peer_.stopScreen(std::move(done));
  }
  void setCurtain(bool on) override { peer_.setCurtain(on); }
  bool withholdScreen() override { return peer_.withholdScreen(); }
  bool resumeScreen() override { return peer_.resumeScreen(); }

 private:
  Peer peer_;
};

}  // namespace

std::shared_ptr<HostPeer> make_host_peer(PeerSettings settings) {
  return std::make_shared<WebRtcHostPeer>(
      std::move(settings), PeerServices{.screen = make_video_screen(make_system_displays()),
                                        .sound = make_system_sound(),
                                        .files = make_windows_file_services(),
                                        .makePortMapper = make_port_mapper});
}

}  // namespace pelmar
