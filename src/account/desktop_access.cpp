#include "account/desktop_access.h"

#include "account/local_probes.h"
#include "base/process.h"

namespace pelmar {

DesktopAccess::Change DesktopAccess::update(bool shared) {
  reachable_ =
      shared && (is_expected_input_desktop() || (lockScreen_ && lockScreen_->agentAvailable()));
  const bool blocked = shared && !reachable_;
  if (std::exchange(blocked_, blocked) == blocked || !shared) return Change::none;
  return blocked ? Change::becameBlocked : Change::becameUsable;
}

bool DesktopAccess::allowLocked(bool allowed) {
  if (!lockScreen_) return false;
  lockScreen_->setAllowLocked(allowed);
  return allowed && lockScreen_->agentAvailable();
}

DesktopAccess::LockedAdmission DesktopAccess::admissionWhileLocked(
    const std::string& viewerId) const {
  if (!lockScreen_ || !console_session_locked()) return LockedAdmission::none;
  if (approvals_.viewer_lock_enrolled(viewerId) && lockScreen_->agentHasRelayOwner()) {
    return LockedAdmission::enrolled;
  }
  const bool offered =
      mayEnroll(viewerId) && !lockScreen_->lock_enroll_hidden_for(viewerId) && canCheckPasswords();
  return offered ? LockedAdmission::toEnroll : LockedAdmission::none;
}

bool DesktopAccess::mayEnroll(const std::string& viewerId) const {
  return lockScreen_ && approvals_.offer_lock_enrollment(viewerId) &&
         lockScreen_->enrollmentAllowed();
}

std::unique_ptr<LockEnrollment> DesktopAccess::makeEnrollment(LockScreen::Session session) const {
  return lockScreen_ ? lockScreen_->makeEnrollment(std::move(session)) : nullptr;
}

}  // namespace pelmar
