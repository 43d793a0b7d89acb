#include "account/host_sharing.h"

#include "base/process.h"
#include "base/trace.h"

namespace pelmar {

HostSharing::HostSharing(const AccountServices& services, const Approvals& approvals,
                         const PeerFactory& makePeer, LockScreen* lockScreen)
    : services_(services),
      presence_(services),
      desktop_(approvals, lockScreen),
      approvalPrompt_(services.emit),
      sessions_({services, presence_, approvals, desktop_, makePeer}, presence_, approvalPrompt_),
      offers_({services, presence_, sessions_, approvalPrompt_, approvals, desktop_}),
      codeShare_(services, sessions_, approvalPrompt_) {}

Json HostSharing::state() const {
  const HostSession* session = sessions_.current();
  const HostPeer::Status status = sessions_.status();
  return {{"sharing", presence_.isOn()},
          {"remoteReady", presence_.isReady()},
          {"accountRecovering", presence_.isRecovering()},
          {"codeSharing", codeShare_.isOn()},
          {"code", codeShare_.code()},
          {"codeConnected", sessions_.isCodeSession()},
          {"connected", status.connected},
          {"filesOnly", status.filesOnly},
          {"curtainActive", status.curtainActive},
          {"curtainAvailable", status.curtainAvailable},
          {"screenSessions", sessions_.peer() && session->supportsScreenStop()},
          {"deviceName", session ? session->admission().connectedViewerName : ""},
          {"sessionFailed", sessions_.lastFailed()},
          {"peerStartFailure", sessions_.peerStartFailure()}};
}

void HostSharing::approve(const Json& command) {
  if (!(presence_.hostLive() || codeShare_.isOn()) || !is_expected_input_desktop() ||
      !approvalPrompt_.pending_connection_matches(command.value("id", ""),
                                                  command.value("ticket", std::uint64_t{0}))) {
    return;
  }
  const ApprovalRequest request = *approvalPrompt_.pending();
  approvalPrompt_.clear_approval();
  const bool allow = command.value("allow", false);
  const bool remember = command.value("remember", false);
  if (request.room) {
    codeShare_.answer(request, allow, remember);
  } else {
    offers_.answer(request, allow, remember);
  }
}

void HostSharing::expireApproval() {
  if (!approvalPrompt_.expired(services_.http.now())) return;
  approvalPrompt_.clear_approval();
  presence_.pollSoon();
  services_.publish_state("접속 요청 시간이 지났어요. 모바일에서 다시 연결해 주세요.");
}

void HostSharing::maintain(ServiceTime now) {
  watchDesktop(now);
  const bool wasLive = presence_.hostLive();
  const std::optional<HostPresence::Update> update = presence_.maintain(now);
  // The offers that come with the first list need to know the desktop's state already.
  if (!wasLive && presence_.hostLive()) desktop_.update(/*shared=*/true);
  if (update) {
    if (update->wasRequested) sessions_.clearLastFailed();
    if (update->confirmsPresence) {
      trace_event(ConnectionEvent::accountPollRecovered);
      services_.publish_state(presenceText());
    }
    offers_.review(update->sessions, services_.http.now());
  }
  sessions_.maintain(now);
}

const char* HostSharing::presenceText() const {
  if (!desktop_.reachable()) return kDesktopBlockedText;
  if (!sessions_.peer()) return "서버 연결을 확인했어요. 같은 계정의 기기에서 접속할 수 있어요.";
  const HostPeer::Status status = sessions_.status();
  if (!status.connected) return kPreparingPeerText;
  return status.filesOnly ? kSharingFilesText
                          : "연결된 기기에 화면·시스템 소리·마우스·키보드를 공유하고 있어요.";
}

void HostSharing::watchDesktop(ServiceTime now) {
  const HostSession* session = sessions_.current();
  // Passed on every round, so that one enrolled viewer's right does not fall to the next viewer.
  desktop_.allowLocked(session && session->locked_session_use_allowed());
  const auto change = desktop_.update(presence_.hostLive() || codeShare_.isOn());
  if (change == DesktopAccess::Change::becameBlocked) {
    desktopBecameBlocked();
  } else if (change == DesktopAccess::Change::becameUsable) {
    desktopBecameUsable();
  } else if (session && session->hasWaitedOut(now)) {
    sessions_.end({EndReason::desktopBlocked, false, kDesktopBlockedText});
  }
}

void HostSharing::desktopBecameBlocked() {
  approvalPrompt_.clear_approval(/*forget=*/true);
  HostSession* session = sessions_.current();
  if (session && !session->pauseForDesktop())
    sessions_.close_host_session(EndReason::desktopBlocked);
  sessions_.clearLastFailed();
  services_.publish_state(kDesktopBlockedText);
}

void HostSharing::desktopBecameUsable() {
  HostSession* session = sessions_.current();
  if (session && !session->resumeAfterDesktop())
    sessions_.close_host_session(EndReason::desktopBlocked);
  presence_.reread();
  codeShare_.registerAgain();
  services_.publish_state(
      sessions_.status().connected
          ? kSharingScreenText
          : "PC 화면을 다시 사용할 수 있어요. 같은 계정의 접속을 기다리고 있어요.");
}

void HostSharing::stop_host_sharing() {
  presence_.stop();
  if (!sessions_.isCodeSession()) sessions_.close_host_session(EndReason::command);
  sessions_.clearFailures();
  if (!approvalPrompt_.isCodeRequest()) approvalPrompt_.reset_approval_prompt();
  presence_.withdraw();
}

}  // namespace pelmar
