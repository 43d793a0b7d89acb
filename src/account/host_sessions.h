#pragma once

#include "account/approval_prompt.h"
#include "account/host_session.h"

namespace pelmar {

// The one host session that may exist, and what outlives it: how it ended, and giving it back to
// the service. Account thread only.
class HostSessions {
 public:
  HostSessions(const HostSession::Parts& parts, HostPresence& presence, ApprovalPrompt& prompt)
      : parts_(parts), presence_(presence), prompt_(prompt) {}

  HostSession* current() const { return session_.get(); }
  HostPeer* peer() const { return session_ ? session_->peer() : nullptr; }
  HostPeer::Status status() const { return session_ ? session_->status() : HostPeer::Status{}; }
  bool isCodeSession() const { return session_ && session_->admission().isCodeSession(); }
  bool serves(const std::string& viewerId) const {
    return session_ && session_->admission().viewerId == viewerId;
  }

  bool lastFailed() const { return lastSessionFailed_; }
  const std::string& peerStartFailure() const { return peerStartFailure_; }
  // The feed goes on listing it until it is released.
  const std::string& lastEndedId() const { return pendingRelease_.id; }
  void clearLastFailed() { lastSessionFailed_ = false; }
  void clearFailures();

  void adopt(const HostAdmission& admission);
  void maintain(ServiceTime now);

  // Does nothing without a session.
  void close_host_session(EndReason reason);
  void end(const SessionEnding& ending);

  // Deletes the room, or has the account session released.
  void giveBack(const HostAdmission& admission, EndReason reason);
  void release_pending_session();
  void abandonRelease() { pendingRelease_.release.reset(); }

  // The commands that concern the running session.
  void stopScreen();
  void setCurtain(bool on);
  void takeScreenResult(const Json& command);
  void takePeerFailure(const Json& command);

 private:
  struct Ended {
    std::string id;
    std::string userId;
    std::optional<ReleaseBackoff> release;
  };

  bool isFromCurrent(const Json& command) const;

  HostSession::Parts parts_;
  HostPresence& presence_;
  ApprovalPrompt& prompt_;
  std::unique_ptr<HostSession> session_;
  std::uint64_t hostSessionGeneration_ = 0;
  bool lastSessionFailed_ = false;
  std::string peerStartFailure_;
  Ended pendingRelease_;
};

}  // namespace pelmar
