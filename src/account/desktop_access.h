#pragma once

#include "account/approvals.h"
#include "account/lock_screen.h"

namespace pelmar {

constexpr const char* kDesktopBlockedText =
    "PC 잠금 또는 보안 화면이 해제되면 다시 연결할 수 있어요. 원격 접속 설정은 유지돼요.";

// Whether this PC's desktop can be shown, and to whom while it is locked. Viewers are named by key
// id. Account thread only.
class DesktopAccess {
 public:
  enum class Change { none, becameBlocked, becameUsable };
  enum class LockedAdmission { none, enrolled, toEnroll };

  // `lockScreen` may be null: then nobody reaches a locked or secure desktop.
  DesktopAccess(const Approvals& approvals, LockScreen* lockScreen)
      : approvals_(approvals), lockScreen_(lockScreen) {}

  // As of the last update. Never true while the PC is not shared.
  bool reachable() const { return reachable_; }
  Change update(bool shared);

  // Tells the agent whether the current viewer may see a locked desktop. Returns whether the
  // desktop can then be reached through it.
  bool allowLocked(bool allowed);

  LockedAdmission admissionWhileLocked(const std::string& viewerId) const;
  bool mayEnroll(const std::string& viewerId) const;
  bool canCheckPasswords() const { return lockScreen_ && lockScreen_->lock_enrollment_possible(); }
  std::unique_ptr<LockEnrollment> makeEnrollment(LockScreen::Session session) const;

 private:
  const Approvals& approvals_;
  LockScreen* lockScreen_;
  bool reachable_ = false;
  bool blocked_ = false;
};

}  // namespace pelmar
