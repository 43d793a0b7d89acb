#pragma once

#include "account/desktop_access.h"
#include "account/host_admission.h"
#include "account/host_presence.h"
#include "account/signal_line.h"

namespace pelmar {

// Stands between a viewer's hello and the start of its peer: answers the hello, and holds the
// viewer back while the desktop is blocked or an enrollment has to come first. Account thread only.
class HelloGate {
 public:
  struct Parts {
    const HostAdmission& viewer;
    ViewerPermissionHolder& permissions;
    SignalLine& line;
    const HostPresence& presence;
    const Approvals& approvals;
    DesktopAccess& desktop;
  };

  enum class Verdict { nothing, startPeer, stopReading };

  explicit HelloGate(const Parts& parts);

  Verdict answer(const Json& message, bool hasPeer, bool approvalCurrent);

  // The hello was answered, and the peer waits for an enrollment.
  bool peerStartPending() const { return enrollmentBegan_.has_value(); }
  bool enrollmentTimedOut(TimePoint now) const;
  // True once, when it need wait no longer.
  bool takePeerStart();
  bool viewerMayStillEnroll() const;

  bool isWaitingForDesktop() const { return desktopDeadline_.has_value(); }
  bool desktopWaitOver() const;
  // The hello that was put off, once the desktop is back.
  std::optional<Json> deferredHello() const;

  // False when the prompt was given up.
  bool serveEnrollment(TimePoint now, bool sharingActive, bool approvalExpired);
  bool consumes(const Signal& signal);

  bool locked_session_use_allowed() const;

 private:
  Verdict admit(const Json& message, bool hasPeer, bool needEnrollment, bool proceed);
  Verdict putOff(const Json& message, bool hasPeer);
  Verdict requireEnrollment(const Json& reply, bool viewerCanEnroll);
  bool offersSignedButtons(const Json& body, bool hasPeer) const;
  const char* enrollmentState(bool needEnrollment) const;
  bool promptActive() const { return enrollment_ && enrollment_->promptActive(); }
  bool desktopIsBack() const;

  Parts parts_;
  std::unique_ptr<LockEnrollment> enrollment_;
  std::optional<TimePoint> enrollmentBegan_;
  std::optional<TimePoint> desktopDeadline_;
  bool toldToWait_ = false;
  std::optional<Json> deferredHello_;
};

}  // namespace pelmar
