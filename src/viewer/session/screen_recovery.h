#pragma once

#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/session_id.h"
#include "viewer/session/screen_configuration.h"

namespace pelmar {

// While a host has dropped to files only, keeps the session alive and asks for the screen back as
// soon as the host offers it. Guarded by the session's mutex.
class ScreenRecovery {
 public:
  void takeFileStatus(const Json& status, bool supported) {
    filesOnly_ = status.value("filesOnly", false);
    active_ = supported && filesOnly_;
    locked_ = status.value("locked", true);
    readAllowed_ = status.value("readAllowed", false);
    rebuilding_ = filesOnly_ && json_string(status, "windowsNotice") == kRebuildingNotice;
    const bool offered = active_ && !locked_ && status.contains("windowsScreenRecoveryID");
    const std::string identity = offered ? normalized_id(status, "windowsScreenRecoveryID") : "";
    if (identity != offer_.identity) offer_ = {.identity = identity};
    if (!filesOnly_) nextHeartbeatAt_ = {};
  }

  bool filesOnly() const { return filesOnly_; }
  // What the host's last file status said: its desktop cannot be reached; it lets this viewer
  // read its files.
  bool locked() const { return locked_; }
  bool readAllowed() const { return readAllowed_; }
  // The host says it is preparing its screen again, rather than having stopped it.
  bool rebuilding() const { return rebuilding_; }

  bool takeHeartbeat(TimePoint now) {
    if (!active_ || now < nextHeartbeatAt_) return false;
    nextHeartbeatAt_ = now + kHeartbeatInterval;
    return true;
  }

  // The payload of a "screenSharing" message, when one is due.
  std::optional<Json> takeRequest(const std::string& sessionId, TimePoint now) {
    if (offer_.identity.empty() || offer_.requested || now < offer_.notBefore) return std::nullopt;
    offer_.requested = true;
    offer_.requestID = new_session_id();
    ++offer_.attempts;
    return Json{{"sessionID", sessionId},
                {"requestID", offer_.requestID},
                {"enabled", true},
                {"windowsScreenRecoveryID", offer_.identity}};
  }

  void notSent(const Json& request, TimePoint now) {
    if (settle(request)) askAgain(now);
  }

  void takeAnswer(const Json& answer, TimePoint now) {
    if (settle(answer) && answer.value("windowsResult", "") == "busy" &&
        offer_.attempts < kMaxAttempts) {
      askAgain(now);
    }
  }

 private:
  static constexpr Seconds kHeartbeatInterval{3};
  static constexpr Milliseconds kRetryDelay{600};
  static constexpr unsigned kMaxAttempts = 3;
  static constexpr const char* kRebuildingNotice = "화면 전송을 다시 준비하고 있어요.";

  struct Offer {
    std::string identity;
    // Of the request that awaits its answer.
    std::string requestID;
    bool requested = false;
    unsigned attempts = 0;
    TimePoint notBefore;
  };

  bool settle(const Json& message) {
    if (offer_.requestID.empty() || message.value("requestID", "") != offer_.requestID)
      return false;
    offer_.requestID.clear();
    return true;
  }

  void askAgain(TimePoint now) {
    offer_.requested = false;
    offer_.notBefore = now + kRetryDelay;
  }

  bool filesOnly_ = false;
  bool active_ = false;
  bool locked_ = true;
  bool readAllowed_ = false;
  bool rebuilding_ = false;
  TimePoint nextHeartbeatAt_;
  Offer offer_;
};

}  // namespace pelmar
