#include "account/viewer_link.h"

#include "base/error.h"
#include "viewer/session/viewer_session.h"

namespace pelmar {
namespace {

class WindowsViewerLink : public ViewerLink {
 public:
  explicit WindowsViewerLink(std::shared_ptr<ViewerSession> session)
      : session_(std::move(session)) {}

  std::shared_ptr<ViewerSession> session() const override { return session_; }

  Status status() const override {
    const ViewerSession::Status status = session_->status();
    const Outcome outcome = status.state == ViewerSession::State::failed  ? Outcome::failed
                            : status.state == ViewerSession::State::ended ? Outcome::ended
                                                                          : Outcome::running;
    return {outcome, status.failureReason, session_->authentication().wasConnected()};
  }
  void fail(const std::string& reason) override { session_->fail(reason); }

  bool helloDue() const override { return session_->authentication().helloDue(); }
  Json helloMessage() override { return session_->authentication().helloMessage(); }
  void queue_viewer_signal(const Json& message) override { session_->queue_viewer_signal(message); }

 private:
  const std::shared_ptr<ViewerSession> session_;
};

}  // namespace

std::shared_ptr<ViewerLink> make_viewer_link(ViewerSettings settings) {
  require(!settings.mac, "Viewer platform owner mismatch");
  return std::make_shared<WindowsViewerLink>(std::make_shared<ViewerSession>(
      std::make_unique<ViewerAuthentication>(settings.ownKeys, settings.hostKey, settings.sessionId,
                                             settings.ownName, std::move(settings.helloOptions)),
      std::move(settings.sendSignal), std::move(settings.iceServers)));
}

}  // namespace pelmar
