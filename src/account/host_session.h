#pragma once

#include "account/hello_gate.h"
#include "account/host_peer.h"

namespace pelmar {

// The value of the signalSessionDelete trace event.
enum class EndReason {
  command = 0,
  goneFromFeed = 1,
  signalFailure = 2,
  peerEnded = 3,
  desktopBlocked = 4,
};

struct SessionEnding {
  // Because of an error, with the text that the user gets for it.
  static SessionEnding failure(EndReason reason, const std::exception& error);

  EndReason reason = EndReason::command;
  bool failed = false;
  // Published when not empty.
  std::string text;
};

// One viewer's connection to this PC, from its admission to its end. Everything that belongs to
// the connection lives here and goes with it. Account thread only.
class HostSession {
 public:
  struct Parts {
    const AccountServices& services;
    const HostPresence& presence;
    const Approvals& approvals;
    DesktopAccess& desktop;
    const PeerFactory& makePeer;
  };

  // `generation` marks what the peer posts, so that a late word from an ended session is ignored.
  HostSession(const Parts& parts, HostAdmission admission, std::uint64_t generation);
  ~HostSession();

  const HostAdmission& admission() const { return admission_; }
  std::uint64_t generation() const { return generation_; }
  HostPeer* peer() const { return hostPeer_.get(); }
  HostPeer::Status status() const { return hostPeer_ ? hostPeer_->status() : HostPeer::Status{}; }
  bool supportsScreenStop() const { return supportsScreenStop_; }
  // A text for the user; empty unless the peer failed to start.
  const std::string& peerStartFailure() const { return peerStartFailure_; }
  bool locked_session_use_allowed() const { return gate_.locked_session_use_allowed(); }

  // One round. A failure is thrown only when the account's sign-in is what failed.
  std::optional<SessionEnding> maintain(ServiceTime now);

  void setPermissions(const ViewerPermissions& permissions);
  void stopScreen();

  // A connected session may sit out a protected desktop for a while. False when it cannot.
  bool pauseForDesktop();
  bool resumeAfterDesktop();
  // Whether it has waited for the desktop, or for an enrollment, as long as it may.
  bool hasWaitedOut(ServiceTime now) const;

  void close(EndReason reason);

 private:
  // The value of the signalFailure trace event.
  enum class Stage { socket = 1, message = 2, hello = 3, peer = 5, timeLimit = 6 };

  std::optional<SessionEnding> openSocket();
  std::optional<SessionEnding> waitForSocket();
  std::optional<SessionEnding> serve(ServiceTime now);
  std::optional<SessionEnding> recover(const std::exception& error);
  void checkTimeLimits();
  void readMessages(ServiceTime now);
  void deliver(const Signal& signal);
  void trustCodeViewer();
  void start_host_peer();
  PeerSettings peerSettings();
  void watchPeer(ServiceTime now);
  std::function<void(const std::string&)> reporter(const char* type) const;
  bool approvalExpired(ServiceTime now) const { return approval_ && approval_->expired(now); }

  Parts parts_;
  HostAdmission admission_;
  std::uint64_t generation_;
  std::optional<SessionRenewal> approval_;
  std::shared_ptr<ViewerPermissionHolder> hostGrant_;
  SignalLine line_;
  HelloGate gate_;
  std::shared_ptr<HostPeer> hostPeer_;

  Stage stage_ = Stage::socket;
  TimePoint negotiationStart_ = monotonic_now();
  bool connectedOnce_ = false;
  bool supportsScreenStop_ = false;
  std::string peerStartFailure_;
  std::optional<TimePoint> blockedGraceDeadline_;
  ServiceTime diagnosticsDue_ = 0;
  HostPeer::Status lastStatus_;
};

constexpr const char* kSharingFilesText =
    "연결된 기기에 파일을 공유하고 있어요. 화면·소리는 전송하지 않아요.";
constexpr const char* kSharingScreenText = "연결된 기기에 화면·소리·입력을 공유하고 있어요.";
constexpr const char* kPreparingPeerText = "기기 연결을 준비하고 있어요.";
constexpr const char* kNotRememberedText = "이번 접속은 허용했지만 기기 승인은 저장하지 못했어요.";

}  // namespace pelmar
