#include "account/hello_gate.h"

#include <exception>

#include "account/enrollment_round.h"
#include "account/local_probes.h"
#include "base/process.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Seconds kDesktopWait{30};
constexpr const char* kProtected = "Windows desktop is protected";

bool is_files_only(const Json& body) { return body.value("filesOnly", false); }

bool lock_enrollment_hello(const Json& body) {
  return !is_files_only(body) && json_number(body, "windowsLockEnrollmentVersion") == 1.0;
}

}  // namespace

HelloGate::HelloGate(const Parts& parts) : parts_(parts) {
  const HostAdmission& viewer = parts.viewer;
  if (viewer.waitsForDesktop) desktopDeadline_ = monotonic_now() + kDesktopWait;
  if (!viewer.isCodeSession()) {
    SignalLine& line = parts.line;
    ViewerPermissionHolder& permissions = parts.permissions;
    enrollment_ = parts.desktop.makeEnrollment({
        .viewerKeyId = viewer.viewerId,
        .connectedViewerName = viewer.connectedViewerName,
        .sendSignal = line.sender(),
        .enrollmentHello =
            [&line] {
              try {
                return lock_enrollment_hello(line.session().viewerHelloBody());
              } catch (const std::exception&) {
                return false;
              }
            },
        .withholdData = [&permissions](bool withheld) { permissions.withholdData(withheld); },
        .approvals = &parts.approvals,
    });
  }
}

bool HelloGate::locked_session_use_allowed() const {
  if (!parts_.presence.hostLive() || parts_.viewer.isCodeSession() ||
      parts_.viewer.hostSessionId.empty()) {
    return false;
  }
  // A relay list or viewer store that cannot be read enrolls nobody; it must not stop sharing.
  try {
    if (!parts_.approvals.viewer_lock_enrolled(parts_.viewer.viewerId)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return parts_.permissions.provide_host_preferences().allowControl && console_session_identity();
}

HelloGate::Verdict HelloGate::answer(const Json& message, bool hasPeer, bool approvalCurrent) {
  const bool filesOnly = is_files_only(hello_body(message));
  if (peerStartPending()) {
    parts_.line.send(parts_.line.session().answer_viewer_hello(message, {}));
    return Verdict::nothing;
  }

  const HostAdmission& viewer = parts_.viewer;
  const bool relayPossible = !filesOnly && parts_.desktop.allowLocked(locked_session_use_allowed());
  const bool proceed = !viewer.isCodeSession() && !filesOnly &&
                       (viewer.approvedUnattended || promptActive() || relayPossible);
  if (!proceed && !is_expected_input_desktop()) return putOff(message, hasPeer);

  if (isWaitingForDesktop()) {
    if (!desktopIsBack()) return Verdict::nothing;
    require(approvalCurrent && !desktopWaitOver(), "Account session approval expired");
    desktopDeadline_.reset();
    deferredHello_.reset();
    toldToWait_ = false;
  }
  const bool needEnrollment = proceed && viewer.approvedUnattended && !promptActive() &&
                              !relayPossible && !hasPeer && !local_desktop_usable();
  return admit(message, hasPeer, needEnrollment, proceed);
}

HelloGate::Verdict HelloGate::admit(const Json& message, bool hasPeer, bool needEnrollment,
                                    bool proceed) {
  trace_event(ConnectionEvent::hello);
  const Json& body = hello_body(message);
  SignedSession& session = parts_.line.session();
  Json reply = session.answer_viewer_hello(
      message, {.offerSignedButtons = offersSignedButtons(body, hasPeer)});
  const bool viewerCanEnroll = !parts_.viewer.isCodeSession() && lock_enrollment_hello(body);
  // A repeated hello gets the very answer that the first one got.
  if (viewerCanEnroll && !hello_body(reply).contains("windowsLockEnrollment")) {
    session.addReplyMember("windowsLockEnrollment", enrollmentState(needEnrollment));
    reply = session.addReplyMember("windowsLockEnrollmentVersion", 1);
  }
  if (needEnrollment) return requireEnrollment(reply, viewerCanEnroll);

  if (enrollment_ && !hasPeer && !is_files_only(body) && !promptActive() && !viewerCanEnroll) {
    enrollment_->offerLocally();
  }
  parts_.line.send(reply);
  require(hasPeer || proceed || is_expected_input_desktop(), kProtected);
  return Verdict::startPeer;
}

HelloGate::Verdict HelloGate::requireEnrollment(const Json& reply, bool viewerCanEnroll) {
  require(enrollment_ && parts_.desktop.mayEnroll(parts_.viewer.viewerId) &&
              (viewerCanEnroll || parts_.desktop.canCheckPasswords()),
          kProtected);
  if (!viewerCanEnroll) {
    enrollment_->showPrompt();
    parts_.line.send(reply);
    return Verdict::startPeer;
  }
  parts_.line.send(reply);
  enrollmentBegan_ = monotonic_now();
  enrollment_->begin_relay_enrollment();
  return Verdict::nothing;
}

HelloGate::Verdict HelloGate::putOff(const Json& message, bool hasPeer) {
  require(!parts_.viewer.isCodeSession() && !hasPeer, kProtected);
  if (toldToWait_) return Verdict::nothing;

  const Json& body = hello_body(message);
  const DesktopWaitMode mode = desktop_wait_mode(body);
  const bool waits =
      mode != DesktopWaitMode::none || (is_files_only(body) && parts_.viewer.approvedUnattended);
  if (waits && !desktopDeadline_) desktopDeadline_ = monotonic_now() + kDesktopWait;
  if (mode == DesktopWaitMode::none) return Verdict::nothing;

  parts_.line.send(parts_.line.session().answer_viewer_hello(message, {.desktopBlocked = true}));
  // A viewer that only wants a notice repeats its hello by itself.
  if (mode == DesktopWaitMode::wait) deferredHello_.emplace(message);
  parts_.line.sender()(
      {mode == DesktopWaitMode::wait ? "windows-desktop-wait" : "windows-desktop-blocked", 1});
  toldToWait_ = true;
  return Verdict::stopReading;
}

bool HelloGate::offersSignedButtons(const Json& body, bool hasPeer) const {
  const std::string& viewerId = parts_.viewer.viewerId;
  if (machine_mode()) return parts_.approvals.viewer_lock_enrolled(viewerId);
  return !parts_.viewer.isCodeSession() && !hasPeer &&
         body.contains("windowsSignedButtonsVersion") && parts_.approvals.mayControl(viewerId);
}

const char* HelloGate::enrollmentState(bool needEnrollment) const {
  const std::string& viewerId = parts_.viewer.viewerId;
  if (parts_.approvals.viewer_lock_enrolled(viewerId)) return "enrolled";
  if (!parts_.desktop.mayEnroll(viewerId) || !parts_.desktop.canCheckPasswords()) {
    return "unavailable";
  }
  return needEnrollment ? "required" : "available";
}

bool HelloGate::enrollmentTimedOut(TimePoint now) const {
  return enrollmentBegan_ && lock_enrollment_late(*enrollmentBegan_, now);
}

bool HelloGate::takePeerStart() {
  const bool ready =
      peerStartPending() &&
      ((enrollment_->relayDone() && parts_.desktop.allowLocked(locked_session_use_allowed())) ||
       local_desktop_usable());
  if (ready) enrollmentBegan_.reset();
  return ready;
}

bool HelloGate::viewerMayStillEnroll() const {
  const std::string& viewerId = parts_.viewer.viewerId;
  return parts_.desktop.mayEnroll(viewerId) || parts_.approvals.viewer_lock_enrolled(viewerId);
}

bool HelloGate::desktopWaitOver() const {
  return desktopDeadline_ && monotonic_now() >= *desktopDeadline_;
}

bool HelloGate::desktopIsBack() const {
  return parts_.presence.hostLive() && parts_.desktop.reachable() && console_session_interactive();
}

std::optional<Json> HelloGate::deferredHello() const {
  if (!deferredHello_ || !desktopIsBack() || !is_expected_input_desktop()) return std::nullopt;
  return deferredHello_;
}

bool HelloGate::serveEnrollment(TimePoint now, bool sharingActive, bool approvalExpired) {
  return !promptActive() || enrollment_->servePrompt(now, sharingActive, approvalExpired);
}

bool HelloGate::consumes(const Signal& signal) {
  if (enrollment_) return enrollment_->handle_lock_enrollment(signal);
  // A session by code never enrolls.
  require(!is_lock_enrollment_signal(signal), "Unexpected lock enrollment message");
  return false;
}

}  // namespace pelmar
