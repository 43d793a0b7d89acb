#include "host/peer.h"

#include "base/error.h"
#include "base/trace.h"
#include "host/peer_session.h"
#include "host/rtc/peer_threads.h"
#include "host/rtc/rtc_connection.h"

namespace pelmar {

// Tasks and callbacks point straight into this. That is safe because `close` joins the threads
// before anything here is destroyed.
struct Peer::Impl {
  Impl(const PeerSettings& settings, PeerServices givenServices)
      : services(std::move(givenServices)),
        connection(settings, services, *threads),
        session(settings, services, connection, threads) {
    threads->start(session.life());
  }

  const std::shared_ptr<PeerThreads> threads = std::make_shared<PeerThreads>();
  PeerServices services;
  RtcConnection connection;
  PeerSession session;
  std::atomic<bool> closed = false;
};

Peer::Peer(PeerSettings settings, PeerServices services)
    : impl_(std::make_unique<Impl>(settings, std::move(services))) {}

Peer::~Peer() { close(); }

void Peer::start() {
  const SessionFeatures& features = impl_->session.view().features;
  trace_event(ConnectionEvent::peerStarting,
              features.dataChannelVideo ? features.initialVideo.fps : 0);
  impl_->threads->call([&] {
    impl_->session.screenControl().prepare();
    impl_->connection.open(impl_->session);
    impl_->session.openChannels();
    impl_->connection.offer(/*iceRestart=*/false);
  });
}

void Peer::close() {
  PeerSession& session = impl_->session;
  session.life().withdrawReady();
  if (impl_->closed.exchange(true)) return;
  // From here on the viewer may see the peer go and close its side; what that closes here is no
  // longer an end of its own.
  session.life().beginClosing();
  const auto stage = [](int number) { trace_event(ConnectionEvent::peerShutdownStage, number); };
  const auto onPeerThread = [&](const std::function<void()>& step) {
    ignore_failure([&] { impl_->threads->call(step); });
  };

  trace_event(ConnectionEvent::peerStopped);
  stage(1);
  onPeerThread([&] {
    session.beginClosing();
    impl_->connection.stopPortMapping();
  });
  impl_->connection.reportCandidateCounts();
  session.stopServices();
  stage(5);
  onPeerThread([&] {
    session.releaseChannels();
    impl_->connection.close();
  });
  stage(6);
  impl_->threads->stop();
  stage(7);
}

void Peer::receive(std::string kind, Json payload) {
  impl_->threads->post([this, kind = std::move(kind), payload = std::move(payload)] {
    impl_->connection.handleSignal(kind, payload);
  });
}

void Peer::preferencesChanged() {
  // Here, so that keys come up even when the peer thread is stuck.
  impl_->session.idleRelease();
  impl_->threads->post([this] { impl_->session.runPreferencesPass(); });
}

void Peer::stopScreen(std::function<void(const std::string&)> completion) {
  // Answers when the task is destroyed, which happens whether or not it got to run.
  struct Reply {
    ~Reply() {
      ignore_failure([&] { completion(text); });
    }
    std::function<void(const std::string&)> completion;
    std::string text = kSessionChangedText;
  };
  auto reply = std::make_shared<Reply>();
  reply->completion = std::move(completion);
  impl_->threads->post([this, reply = std::move(reply)] {
    reply->text = impl_->session.screenControl().stopScreenStep();
  });
}

bool Peer::withholdScreen() {
  bool withheld = false;
  impl_->threads->call([&] { withheld = impl_->session.screenControl().withholdScreen(); });
  return withheld;
}

bool Peer::resumeScreen() {
  bool resumed = false;
  impl_->threads->call([&] { resumed = impl_->session.screenControl().resumeScreen(); });
  return resumed;
}

void Peer::setCurtain(bool on) {
  impl_->threads->post([this, on] { impl_->session.setCurtain(on); });
}

bool Peer::ready() const { return impl_->session.view().life.ready(); }

bool is_files_only_session(const Peer& peer) {
  const SessionView& session = peer.impl_->session.view();
  return session.features.sessionModes && !session.screen.enabled;
}

CurtainState Peer::curtain() const { return impl_->services.screen->curtain(); }

Json Peer::statusDocument() const { return impl_->session.statusDocument(); }

}  // namespace pelmar
