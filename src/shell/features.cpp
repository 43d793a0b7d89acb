#include "shell/features.h"

#include "account/windows_account.h"
#include "files/folder_preparation_steps.h"
#include "viewer/session/viewer_session.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

class InstalledViewer : public OutboundViewer {
 public:
  explicit InstalledViewer(std::shared_ptr<ViewerSession> session) : session_(std::move(session)) {}
  ~InstalledViewer() override {
    // The decoder must have stopped before the window that it draws into goes.
    if (window_) session_->close();
  }

  std::string sessionId() const override { return session_->authentication().sessionId(); }
  Status status() const override {
    using enum ViewerSession::State;
    const ViewerSession::Status status = session_->status();
    const Phase phase = status.state == failed  ? Phase::failed
                        : status.state == ended ? Phase::ended
                        : status.state == live  ? Phase::connected
                                                : Phase::connecting;
    return {phase, status.failureReason};
  }

  // Only a Mac's display fit is ever saved.
  void openWindow(std::function<void()>) override {
    window_.emplace(sessionId(), session_->windowCallbacks());
    session_->attach(window_->surface());
  }
  void tick() override { session_->tick(monotonic_now()); }
  void endSession() override { session_->endSession(); }
  void fail(const std::string& reason) override { session_->fail(reason); }
  void close() override { session_->close(); }

  bool preTranslateMessage(MSG&) override { return false; }
  bool ownsWindow(HWND window) const override { return window_ && window_->owns(window); }
  HWND settingsPanel() const override { return nullptr; }

 private:
  const std::shared_ptr<ViewerSession> session_;
  std::optional<ViewerWindow> window_;
};

class InstalledAccount : public AccountRuntime {
 public:
  InstalledAccount(EventSink sink, bool resumeSharing)
      : account_(std::move(sink), {.resumeSharing = resumeSharing,
                                   .makePeer = make_host_peer,
                                   .makeViewer = make_viewer_link}) {}

  void post(Json command) override { account_.post(std::move(command)); }
  std::unique_ptr<OutboundViewer> offeredViewer() override {
    const std::shared_ptr<ViewerLink> link = account_.viewerSession();
    return link ? std::make_unique<InstalledViewer>(link->session()) : nullptr;
  }

 private:
  WindowsAccount account_;
};

}  // namespace

Features installed_features() {
  return {.startAccount =
              [](AccountRuntime::EventSink sink, bool resumeSharing) {
                return std::make_unique<InstalledAccount>(std::move(sink), resumeSharing);
              },
          .prepare_shared_folders = prepare_shared_folders,
          .prepare_receive_folder = prepare_receive_folder,
          .checkSharedRoot = check_shared_root};
}

}  // namespace pelmar
