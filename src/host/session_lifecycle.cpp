#include "host/session_lifecycle.h"

#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace pelmar {

int end_reason_code(std::string_view reason) {
  if (reason == "Video transport stopped draining") return 1;
  if (reason == "The iPhone ended sharing.") return 2;
  if (reason == "Control channel closed") return 3;
  if (reason == "Windows connection ended") return 4;
  if (reason == "Invalid control packet") return 5;
  if (reason == "Control channel stalled") return 6;
  if (reason == "Video transport send failed") return 7;
  if (reason == "GPU encoder stopped producing frames") return 8;
  if (reason.starts_with("Desktop changed; reconnect to resume")) return 9;
  if (reason == "Viewer background grace ended") return 10;
  if (reason.starts_with("Acquire desktop")) return 11;
  if (reason.starts_with("GPU")) return 12;
  if (contains_text(reason, "audio") || contains_text(reason, "Audio")) return 13;
  if (reason == "Control send failed") return 14;
  if (reason == "Invalid control packet size") return 15;
  return 0;
}

void SessionLifecycle::markConnected(TimePoint now) {
  if (!firstConnectedAt_) firstConnectedAt_ = now;
  ++connectionCount_;
  if (std::exchange(interrupted_, false)) ready_ = readyAnnounced_;
}

void SessionLifecycle::markInterrupted() {
  interrupted_ = true;
  ready_ = false;
}

bool SessionLifecycle::markAnnounced() {
  if (std::exchange(readyAnnounced_, true)) return false;
  ready_ = true;
  return true;
}

bool SessionLifecycle::beginEnding() {
  ready_ = false;
  if (std::exchange(ending_, true)) return false;
  ++connectionCount_;
  return true;
}

void SessionLifecycle::endSession(const std::string& reason) noexcept {
  if (ended_.exchange(true)) return;
  ready_ = false;
  ignore_failure([&] { onEnded_(reason); });
}

}  // namespace pelmar
