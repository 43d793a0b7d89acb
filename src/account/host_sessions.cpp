#include "account/host_sessions.h"

#include "account/session_service.h"
#include "base/process.h"
#include "base/trace.h"
#include "i18n/user_text.h"

namespace pelmar {

void HostSessions::clearFailures() {
  lastSessionFailed_ = false;
  peerStartFailure_.clear();
}

void HostSessions::adopt(const HostAdmission& admission) {
  prompt_.clear_approval();
  clearFailures();
  session_ = std::make_unique<HostSession>(parts_, admission, ++hostSessionGeneration_);
}

void HostSessions::maintain(ServiceTime now) {
  if (!session_) return;
  if (const std::optional<SessionEnding> ending = session_->maintain(now)) end(*ending);
}

void HostSessions::close_host_session(EndReason reason) {
  if (!session_) return;
  std::unique_ptr<HostSession> session = std::move(session_);
  const HostAdmission admission = session->admission();
  peerStartFailure_ = session->peerStartFailure();
  parts_.services.emit({{"type", "diagnostics"}, {"value", Json::object()}});
  ignore_failure([&] { session->close(reason); });
  session.reset();

  giveBack(admission, reason);
  prompt_.clear_approval();
  presence_.pollSoon();
}

void HostSessions::end(const SessionEnding& ending) {
  close_host_session(ending.reason);
  lastSessionFailed_ = ending.failed;
  if (!ending.text.empty()) parts_.services.publish_state(ending.text);
}

void HostSessions::giveBack(const HostAdmission& admission, EndReason reason) {
  if (admission.room) {
    ignore_failure([&] { delete_room(*admission.room); });
    return;
  }
  trace_event(ConnectionEvent::signalSessionDelete, static_cast<int>(reason));
  pendingRelease_ = {admission.hostSessionId, parts_.services.store.userId(), ReleaseBackoff()};
  release_pending_session();
}

void HostSessions::release_pending_session() {
  const AccountServices& services = parts_.services;
  if (!pendingRelease_.release || !pendingRelease_.release->due(monotonic_now()) ||
      !services.http.signedIn() || services.store.userId() != pendingRelease_.userId) {
    return;
  }
  try {
    services.http.request("DELETE", session_path(pendingRelease_.id));
  } catch (const std::exception& error) {
    if (pendingRelease_.release->retry(monotonic_now(), FailureFacts::of(error))) return;
  }
  pendingRelease_.release.reset();
}

bool HostSessions::isFromCurrent(const Json& command) const {
  return session_ && command.value("generation", std::uint64_t{0}) == session_->generation();
}

void HostSessions::stopScreen() {
  if (peer() && session_->supportsScreenStop()) return session_->stopScreen();
  parts_.services.publish_state("현재 연결은 화면만 중단하는 기능을 지원하지 않아요.");
}

void HostSessions::setCurtain(bool on) {
  if (peer()) peer()->setCurtain(on);
}

void HostSessions::takeScreenResult(const Json& command) {
  if (isFromCurrent(command)) parts_.services.publish_state(command.at("text"));
}

void HostSessions::takePeerFailure(const Json& command) {
  if (!isFromCurrent(command)) return;
  const std::string text = command.at("text");
  if (text == "The iPhone ended sharing.") {
    end({EndReason::peerEnded, false, "연결을 마쳤어요. 같은 계정의 접속을 기다리고 있어요."});
  } else if (is_expected_input_desktop()) {
    end({EndReason::peerEnded, true, user_error_text(text)});
  } else {
    // Whatever the peer stumbled over, the locked desktop is the cause.
    end({EndReason::desktopBlocked, false, kDesktopBlockedText});
  }
}

}  // namespace pelmar
