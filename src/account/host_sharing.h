#pragma once

#include "account/code_share.h"
#include "account/offer_admission.h"

namespace pelmar {

// This PC as a host: its presence, its code, the desktop's state and the session that they lead
// to. Account thread only.
class HostSharing {
 public:
  HostSharing(const AccountServices& services, const Approvals& approvals,
              const PeerFactory& makePeer, LockScreen* lockScreen);

  HostPresence& presence() { return presence_; }
  HostSessions& sessions() { return sessions_; }
  CodeShare& codeShare() { return codeShare_; }
  ApprovalPrompt& prompt() { return approvalPrompt_; }

  bool isShared() const { return presence_.isOn() || codeShare_.isOn(); }
  bool isBusy() const {
    return codeShare_.isOn() || sessions_.current() || approvalPrompt_.pending();
  }

  // Its members of the "state" event.
  Json state() const;

  void approve(const Json& command);
  void expireApproval();

  // One round of everything but the code's feed.
  void maintain(ServiceTime now);

  // Ends sharing with the account. A code and its session go on.
  void stop_host_sharing();

 private:
  void watchDesktop(ServiceTime now);
  void desktopBecameBlocked();
  void desktopBecameUsable();
  const char* presenceText() const;

  const AccountServices& services_;
  HostPresence presence_;
  DesktopAccess desktop_;
  ApprovalPrompt approvalPrompt_;
  HostSessions sessions_;
  OfferAdmission offers_;
  CodeShare codeShare_;
};

}  // namespace pelmar
