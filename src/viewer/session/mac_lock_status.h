#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelmar {

// What a Mac's "sessionStatus" says of its lock screen.
struct MacLockStatus {
  std::string epoch;  // upper case, as session identifiers are kept
  bool locked = false;
  bool unlockAllowed = false;
  std::string notice;
};

// Reads the payload of a Mac's "sessionStatus". Empty for a status of another session or one whose
// members contradict each other. Throws the reading's error when the status cannot be read: no
// object, a missing or mistyped member, an identifier that is not a GUID.
std::optional<MacLockStatus> read_mac_session_status(const Json& status,
                                                     const std::string& sessionId);

// What the viewer knows of a Mac's lock screen. Only a Mac that the hello asked to report it
// ("supportsLockedSession") is followed; for any other the state stays unlocked. While the Mac is
// locked it hears nothing but input heartbeats, and its password goes its own way. Guarded by the
// session's mutex.
class MacLockState {
 public:
  MacLockState(bool supported, std::string sessionId)
      : supportsLockedSession_(supported), sessionId_(std::move(sessionId)) {}

  bool supported() const { return supportsLockedSession_; }
  bool locked() const { return hostLocked_; }

  // What a "sessionStatus" said: the Mac is locked, and was not before. A "lockState" leaves its
  // screen to the session.
  struct Change {
    bool locked = false;
    bool newlyLocked = false;
  };
  // The payload of a "sessionStatus" or a "lockState". Throws the reading's error when it cannot
  // be read.
  Change receiveMacLock(std::string_view kind, const Json& payload);
  // The screen description of a "ready", which may say whether the screen is locked.
  void receiveReady(const Json& description);

  // Whether a message may go to the Mac now.
  bool passes(std::string_view label, const Json& message) const;
  // Whether a password typed for this challenge may still go to the Mac.
  bool unlockStillWanted(const std::string& challenge) const;
  // The epoch of the last status; empty when none, or when a change of lock forgot it.
  const std::string& lockEpoch() const { return lockEpoch_; }
  // The challenge of an unlock that the Mac allows; empty when none.
  std::string unlockToken() const;
  // For a locked Mac, the line that says so, with the Mac's notice.
  std::wstring statusLine() const;

 private:
  void forget();

  const bool supportsLockedSession_;
  const std::string sessionId_;
  bool hostLocked_ = false;
  bool unlockAllowed_ = false;
  std::string lockEpoch_;
  std::string unlockNotice_;
};

}  // namespace pelmar
