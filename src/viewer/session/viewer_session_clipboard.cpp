// The session's side of the clipboard text and of the file clipboard: the two buttons, this PC's
// clipboard service, and the permissions that the host's description and grants allow.
#include "base/clock.h"
#include "protocol/channel_message.h"
#include "viewer/session/transfer_permissions.h"
#include "viewer/session/viewer_session.h"

namespace pelmar {
namespace {

// A Mac carries its file messages on a channel of another name.
constexpr std::string_view kMacFileLabel = "file-transfer";

std::int64_t microseconds_of(TimePoint time) { return time.time_since_epoch().count(); }

}  // namespace

std::string_view ViewerSession::fileLabel() const { return mac_ ? kMacFileLabel : kFilesLabel; }

void ViewerSession::refreshTransferPermissions() {
  transfers_ =
      transfer_permissions(host_, !closed_ && state_ == State::live, mac_ != nullptr, transfers_);
  fileClipboard_.setPermissions(transfers_.fileRead, transfers_.fileWrite);
  clipboard_.setAllowed(transfers_.clipboard);
}

bool ViewerSession::transferClipboard(bool fromRemote) {
  std::unique_lock lock(mutex_);
  refreshTransferPermissions();
  const std::int64_t now = monotonic_microseconds();
  if (!clipboard_.allowed() || clipboard_.state() != ViewerClipboardRequest::State::idle ||
      closed_ || !clipboardService_) {
    return false;
  }
  if (!fromRemote) {
    std::optional<ClipboardRequest> read = clipboard_.beginLocalRead(now);
    if (read && clipboardService_->request(std::move(*read))) return true;
    clipboard_.finishIfPending(L"이 PC의 클립보드를 사용할 수 없어요.");
    return false;
  }
  const std::optional<Json> message = clipboard_.begin(std::nullopt, now);
  if (!message) return false;
  const std::string id = clipboard_.id();
  lock.unlock();
  if (send(kClipboardLabel, *message)) return true;
  lock.lock();
  clipboard_.finishIfMatches(id, L"클립보드를 전송하지 못했어요. 다시 시도해 주세요.");
  return false;
}

bool ViewerSession::clipboardWanted(const std::string& id) {
  const std::scoped_lock lock(mutex_);
  return !closed_ && state_ == State::live && !host_.recovery().filesOnly() &&
         clipboard_.matches(id, monotonic_microseconds());
}

void ViewerSession::takeClipboardResult(ClipboardService::Result result) {
  std::unique_lock lock(mutex_);
  const std::optional<Json> message = clipboard_.localResult(result, monotonic_microseconds());
  lock.unlock();
  if (!message) return;
  const bool sent = send(kClipboardLabel, *message);
  lock.lock();
  if (!sent) {
    return clipboard_.finishIfMatches(result.id,
                                      L"클립보드를 전송하지 못했어요. 다시 시도해 주세요.");
  }
  clipboard_.expire(monotonic_microseconds());
  // A Mac sends no result for a write: the text has gone, and that is all there is to know.
  if (mac_ && clipboard_.allowed() && clipboard_.id() == result.id &&
      clipboard_.state() == ViewerClipboardRequest::State::sending) {
    clipboard_.finish(L"Mac으로 클립보드를 전송했어요.");
  }
}

void ViewerSession::importClipboard(TimePoint now) {
  clipboard_.expire(microseconds_of(now));
  std::optional<ClipboardRequest> write = clipboard_.takeImport(microseconds_of(now));
  if (!write) return;
  // The service only queues it; its check asks again under this mutex before it writes.
  if (!clipboardService_ || !clipboardService_->request(std::move(*write))) {
    clipboard_.imported(false);
  }
}

void ViewerSession::performFileClipboard(ViewerFileClipboard::Action action, HWND panel,
                                         const std::string& name) {
  // The sender runs on the window's thread or the transfer's; close() ends the transfer first.
  fileClipboard_.perform(action, panel, name,
                         [this](const Json& message) { return send(fileLabel(), message); });
}

}  // namespace pelmar
