#include "viewer/session/mac_lock_status.h"

#include "base/session_id.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxUnlockNoticeBytes = 512;

}  // namespace

std::optional<MacLockStatus> read_mac_session_status(const Json& status,
                                                     const std::string& sessionId) {
  if (normalize_session_id(status.at("sessionID").get<std::string>()) != sessionId) {
    return std::nullopt;
  }
  MacLockStatus result{.epoch = normalize_session_id(status.at("epoch").get<std::string>())};
  const std::optional<std::string> capture = json_string(status, "capture");
  if (capture != "locked" && capture != "preparing" && capture != "unavailable") {
    return std::nullopt;
  }
  result.locked = json_bool(status, "screenLocked") == true;
  if (result.locked != (capture == "locked")) return std::nullopt;
  result.notice = status.value("unlockNotice", std::string());
  if (result.notice.size() > kMaxUnlockNoticeBytes) return std::nullopt;
  // A locked Mac must say whether it can be unlocked from here.
  result.unlockAllowed = result.locked && status.at("unlockAllowed") == true &&
                         json_bool(status, "unlockInProgress") != true;
  return result;
}

}  // namespace pelmar
