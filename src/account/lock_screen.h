#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "protocol/signal_envelope.h"

// What host sessions need of the desktop agent and of lock-screen enrollment. Account thread only.
namespace pelmar {

class Approvals;

// The viewer's two messages of an enrollment by sealed password.
inline bool is_lock_enrollment_begin(const Signal& signal) {
  return signal.kind == "windows-lock-enroll-begin";
}
inline bool is_lock_enrollment_signal(const Signal& signal) {
  return is_lock_enrollment_begin(signal) || signal.kind == "windows-lock-enroll";
}

// One session's attempt to enroll its viewer. Its end dismisses the prompt and wipes its key.
class LockEnrollment {
 public:
  virtual ~LockEnrollment() = default;

  // Asks for the password over the signalling channel.
  virtual void begin_relay_enrollment() = 0;
  virtual bool relayDone() const = 0;
  // True when the signal belonged to that exchange.
  virtual bool handle_lock_enrollment(const Signal& signal) = 0;

  // Draws the password prompt into the picture, for a viewer that knows nothing of enrollment.
  virtual void showPrompt() = 0;
  // Offers enrollment on an unlocked PC, where that applies.
  virtual void offerLocally() = 0;
  virtual bool promptActive() const = 0;
  // False when the enrollment was given up and the session has to end.
  virtual bool servePrompt(TimePoint now, bool sharingActive, bool approvalExpired) = 0;
};

class LockScreen {
 public:
  struct Session {
    std::string viewerKeyId;
    std::string connectedViewerName;
    std::function<void(const Signal&)> sendSignal;
    // Whether the viewer's accepted hello takes part in the enrollment's messages.
    std::function<bool()> enrollmentHello;
    // Keeps files, the media library and the clipboard from a viewer that has not yet proved
    // anything on a locked PC.
    std::function<void(bool)> withholdData;
    const Approvals* approvals = nullptr;
  };

  virtual ~LockScreen() = default;

  // Whether the agent can show and operate the input desktop now.
  virtual bool agentAvailable() = 0;
  virtual bool agentHasRelayOwner() = 0;
  virtual void setAllowLocked(bool allowed) = 0;

  // Whether the password policy leaves room for an enrollment.
  virtual bool enrollmentAllowed() = 0;
  virtual bool lock_enrollment_possible() = 0;
  virtual bool lock_enroll_hidden_for(const std::string& viewerKeyId) = 0;
  virtual std::unique_ptr<LockEnrollment> makeEnrollment(Session session) = 0;
};

}  // namespace pelmar
