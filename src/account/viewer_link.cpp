/*
 * Gives the account thread one interface to a viewer session, whichever kind of host it reaches.
 * For a Windows host the link passes hellos and signals straight to the session. For a Mac the
 * session's outgoing messages are recorded in a document, and a poller works the room through
 * `MacRoomPeer`, which hands received documents to the session and supplies the current one. Link
 * and poller must end together, while the peer can outlast the session.
 */
#include "account/viewer_link.h"

#include "base/error.h"
#include "transport/direct_room_poller.h"
#include "viewer/session/mac_document.h"
#include "viewer/session/viewer_session.h"

namespace pelmar {
namespace {

// Outcome and reason come from one snapshot of the status. A session that is still ending counts
// as running here, though `MacRoomPeer::phase` already calls it over.
ViewerLink::Status status_of(const ViewerSession& session, const ViewerSessionStatus& status) {
  using Outcome = ViewerLink::Outcome;
  const Outcome outcome = status.state == ViewerSession::State::failed  ? Outcome::failed
                          : status.state == ViewerSession::State::ended ? Outcome::ended
                                                                        : Outcome::running;
  return {outcome, status.failureReason, session.authentication().wasConnected()};
}

class WindowsViewerLink : public ViewerLink {
 public:
  explicit WindowsViewerLink(std::shared_ptr<ViewerSession> session)
      : session_(std::move(session)) {}

  std::shared_ptr<ViewerSession> session() const override { return session_; }

  Status status() const override { return status_of(*session_, session_->status()); }
  void fail(const std::string& reason) override { session_->fail(reason); }

  bool helloDue() const override { return session_->authentication().helloDue(); }
  Json helloMessage() override { return session_->authentication().helloMessage(); }
  void queue_viewer_signal(const Json& message) override { session_->queue_viewer_signal(message); }

 private:
  // Never reassigned, so several threads can read the pointer without a lock.
  const std::shared_ptr<ViewerSession> session_;
};

// Between a Mac's room and its session, which the room does not keep alive.
class MacRoomPeer : public DirectRoomPeer {
 public:
  MacRoomPeer(std::weak_ptr<ViewerSession> session, std::shared_ptr<ViewerMacDocument> document)
      : session_(std::move(session)), document_(std::move(document)) {}

  // A session that is gone reads as over, which is how the poller learns that its link has ended.
  // A state not named in the switch counts as connecting, so a new final state has to be listed.
  Phase phase() override {
    const std::shared_ptr<ViewerSession> session = session_.lock();
    if (!session) return Phase::over;
    switch (session->status().state) {
      case ViewerSession::State::live:
        return Phase::live;
      case ViewerSession::State::ending:
      case ViewerSession::State::ended:
      case ViewerSession::State::failed:
        return Phase::over;
      default:
        return Phase::connecting;
    }
  }
  void queueDocument(std::string document, ServiceTime receivedAt) override {
    if (const auto session = session_.lock()) {
      session->queue_viewer_document(std::move(document), receivedAt);
    }
  }
  std::string currentDocument(ServiceTime now, bool established) override {
    // Marked before the text is built, so that this very document can already reflect it.
    if (established) document_->markEstablished();
    return document_->currentDocument(now);
  }
  bool hostAnswered() override {
    const auto session = session_.lock();
    return session && session->hostAnswered();
  }
  void fail(const std::string& reason) override {
    if (const auto session = session_.lock()) session->fail(reason);
  }
  void noteOtherDeviceRequest() override {
    if (const auto session = session_.lock()) session->noteOtherDeviceRequest();
  }
  // Needs no session, so the document can be closed after the session is gone.
  void closeDocument() override { document_->close(); }

 private:
  const std::weak_ptr<ViewerSession> session_;
  const std::shared_ptr<ViewerMacDocument> document_;
};

class MacViewerLink : public ViewerLink {
 public:
  explicit MacViewerLink(ViewerSettings settings) {
    // Dereferenced unchecked: `make_viewer_link` builds this class only when `mac` is set. The
    // reference points into `settings` and is good only until the constructor returns.
    MacRoute& route = *settings.mac;
    // The lease is what marks a room that came from a code. Only then do the room's id and the
    // approval time go in; otherwise they are an empty string and zero.
    const bool byCode = route.lease != nullptr;
    auto authentication = std::make_shared<ViewerAuthentication>(
        settings.ownKeys, settings.hostKey, settings.sessionId, settings.ownName,
        std::move(settings.helloOptions), ViewerAuthentication::Platform::mac,
        byCode ? route.room.id : std::string());
    auto document = std::make_shared<ViewerMacDocument>(authentication);
    auto video = std::make_shared<ViewerMacVideo>(
        MacQuality{route.quality.longEdge, route.quality.fps, route.quality.bitrate},
        !route.canDecodeHevc);
    // The callback keeps the document alive, and the document is given the authentication, not the
    // session, so this makes no cycle of owners.
    session_ = std::make_shared<ViewerSession>(
        authentication, [document](const Json& message) { document->recordOutgoing(message); },
        std::move(settings.iceServers), std::move(video),
        byCode ? route.codeApproval : Microseconds{});
    if (route.saveQuality) {
      // Captures a copy of the function, since `route` dies with `settings` while the session may
      // save a quality much later.
      session_->setQualitySaver([save = route.saveQuality](const MacQuality& quality) {
        return save({quality.longEdge, quality.fps, quality.bitrate});
      });
    }
    // An impossible first document fails the connection here.
    document->currentDocument(route.clock.now());
    // Made last, when session and document are complete and the first document has been built. The
    // peer takes `session_` as a weak pointer.
    poller_ = std::make_unique<DirectRoomPoller>(
        route.clock, route.room, std::make_shared<MacRoomPeer>(session_, document), route.lease);
  }
  // Ends the poller while `session_` is still held, so the peer can reach the session until
  // polling is over.
  ~MacViewerLink() override { poller_.reset(); }

  std::shared_ptr<ViewerSession> session() const override { return session_; }
  Status status() const override { return status_of(*session_, session_->status()); }
  void fail(const std::string& reason) override { session_->fail(reason); }

  // Its hello travels in the room's documents.
  bool helloDue() const override { return false; }
  Json helloMessage() override {
    // A caller that asks `helloDue` first does not get here, since that is false for a Mac.
    throw std::runtime_error("Direct viewer requires signed host document");
  }
  // The session refuses it: a Mac's signals come in the room's documents.
  void queue_viewer_signal(const Json& message) override { session_->queue_viewer_signal(message); }

 private:
  std::shared_ptr<ViewerSession> session_;
  std::unique_ptr<DirectRoomPoller> poller_;
};

}  // namespace

std::shared_ptr<ViewerLink> make_viewer_link(ViewerSettings settings) {
  if (settings.mac) return std::make_shared<MacViewerLink>(std::move(settings));
  // The order in which arguments are evaluated is open, which does no harm here: each moved member
  // of `settings` is used once.
  return std::make_shared<WindowsViewerLink>(std::make_shared<ViewerSession>(
      std::make_unique<ViewerAuthentication>(settings.ownKeys, settings.hostKey, settings.sessionId,
                                             settings.ownName, std::move(settings.helloOptions)),
      std::move(settings.sendSignal), std::move(settings.iceServers)));
}

}  // namespace pelmar
