#include "viewer/session/mac_lock_status.h"

#include "base/session_id.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "protocol/channel_message.h"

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

MacLockState::Change MacLockState::receiveMacLock(std::string_view kind, const Json& payload) {
  if (!supportsLockedSession_) return {};
  if (kind == "lockState") {
    // A change forgets what the last status said, until the next one.
    const bool locked = payload.get<bool>();
    if (locked != hostLocked_) {
      forget();
      hostLocked_ = locked;
    }
    return {};
  }
  const std::optional<MacLockStatus> status = read_mac_session_status(payload, sessionId_);
  if (!status) return {};
  const bool wasLocked = hostLocked_;
  lockEpoch_ = status->epoch;
  hostLocked_ = status->locked;
  unlockAllowed_ = status->unlockAllowed;
  unlockNotice_ = status->notice;
  return {.locked = hostLocked_, .newlyLocked = hostLocked_ && !wasLocked};
}

void MacLockState::receiveReady(const Json& description) {
  if (!supportsLockedSession_) return;
  const std::optional<bool> locked = json_bool(description, "screenLocked");
  if (locked == false) {
    forget();
  } else if (locked == true) {
    hostLocked_ = true;
  }
}

void MacLockState::forget() {
  hostLocked_ = unlockAllowed_ = false;
  lockEpoch_.clear();
  unlockNotice_.clear();
}

bool MacLockState::passes(std::string_view label, const Json& message) const {
  if (!hostLocked_) return true;
  const Json* input = json_member(message, "input");
  const Json* inner = input && input->is_object() ? json_member(*input, "_0") : nullptr;
  return label == kControlLabel && inner && inner->is_object() &&
         inner->value("kind", "") == "heartbeat";
}

bool MacLockState::unlockStillWanted(const std::string& challenge) const {
  return supportsLockedSession_ && hostLocked_ && unlockAllowed_ && challenge == lockEpoch_;
}

std::string MacLockState::unlockToken() const {
  return hostLocked_ && unlockAllowed_ ? lockEpoch_ : std::string();
}

std::wstring MacLockState::statusLine() const {
  const std::wstring locked = localize(L"Mac이 잠겨 있어요.");
  return unlockNotice_.empty() ? locked : locked + L"\n" + utf8_to_wide(unlockNotice_);
}

}  // namespace pelmar
