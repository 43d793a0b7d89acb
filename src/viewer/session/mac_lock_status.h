#pragma once

#include <optional>
#include <string>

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

}  // namespace pelmar
