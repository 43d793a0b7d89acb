/*
 * Runs one clipboard exchange at a time between this PC and a remote computer, as a state machine
 * driven by calls that pass in the current time. Sending goes from readingHere to sending, or
 * straight to sending when the text is given to begin. Fetching goes from requesting to
 * writingHere, where imported ends it. The id ties answers to the exchange, and a deadline, a lost
 * permission or a failure returns it to idle.
 */
#include "files/viewer_clipboard_request.h"

#include "base/session_id.h"
#include "files/shared_path.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kMalformed = L"올바르지 않은 클립보드 응답을 받았어요.";

}  // namespace

// The common way back to idle. Clearing the id keeps a late answer from matching, and just the
// status text remains to be shown.
void ViewerClipboardRequest::finish(const wchar_t* text) {
  state_ = State::idle;
  id_.clear();
  text_.reset();
  complete_ = false;
  deadline_ = 0;
  status_ = localize(text);
}

// Nothing here runs on a timer, so the methods that take the time call this first. An exchange
// ends at the deadline itself, not one step after it.
void ViewerClipboardRequest::expire(std::int64_t now) {
  if (state_ != State::idle && now >= deadline_)
    finish(L"클립보드 응답을 받지 못했어요. 다시 시도해 주세요.");
}

void ViewerClipboardRequest::setAllowed(bool allowed) {
  // Withdrawing permission cancels a pending exchange; granting it starts nothing.
  allowed_ = allowed;
  if (!allowed && state_ != State::idle)
    finish(L"연결 또는 복사·붙여넣기 권한이 변경되어 취소했어요.");
}

bool ViewerClipboardRequest::matches(const std::string& id, std::int64_t now) {
  expire(now);
  // Holds just in the two states that wait for the clipboard of this PC, so a result is ignored
  // once the exchange has moved on.
  return allowed_ && id == id_ && (state_ == State::readingHere || state_ == State::writingHere);
}

void ViewerClipboardRequest::finishIfMatches(const std::string& id, const wchar_t* text) {
  if (id == id_ && state_ != State::idle) finish(text);
}

void ViewerClipboardRequest::finishIfPending(const wchar_t* text) {
  if (state_ != State::idle) finish(text);
}

void ViewerClipboardRequest::imported(bool ok) {
  if (state_ != State::writingHere) return;
  finish(ok ? L"이 PC의 클립보드로 가져왔어요."
            : L"이 PC의 클립보드를 사용할 수 없어요. 다시 시도해 주세요.");
}

void ViewerClipboardRequest::start(State state, std::int64_t now, const wchar_t* status) {
  id_ = new_session_id();
  deadline_ = now + kDeadlineMicroseconds;
  state_ = state;
  text_.reset();
  complete_ = false;
  status_ = localize(status);
}

std::optional<ClipboardRequest> ViewerClipboardRequest::beginLocalRead(std::int64_t now) {
  expire(now);
  if (!allowed_ || state_ != State::idle) return std::nullopt;
  start(State::readingHere, now, L"이 PC의 클립보드를 읽고 있어요…");
  return ClipboardRequest{id_, std::nullopt};
}

std::optional<Json> ViewerClipboardRequest::begin(const std::optional<std::string>& text,
                                                  std::int64_t now) {
  expire(now);
  if (!allowed_ || state_ != State::idle) return std::nullopt;
  // Checked before an exchange starts: finish then changes nothing but the status, and no message
  // is sent.
  if (text && !bounded_utf16(*text)) {
    finish(L"텍스트가 너무 길거나 지원하지 않는 문자가 있어요.");
    return std::nullopt;
  }
  start(text ? State::sending : State::requesting, now, L"클립보드를 전송하고 있어요…");
  if (text) return Json{{"clipboardText", {{"_0", id_}, {"_1", *text}}}};
  return Json{{"clipboardRequest", {{"_0", id_}}}};
}

std::optional<Json> ViewerClipboardRequest::localResult(const ClipboardService::Result& result,
                                                        std::int64_t now) {
  if (!matches(result.id, now)) return std::nullopt;
  if (state_ == State::writingHere) {
    imported(result.status == "ok");
    return std::nullopt;
  }
  if (result.status == "ok" && result.text && bounded_utf16(*result.text)) {
    // The same id and the same deadline as the read.
    state_ = State::sending;
    status_ = localize(L"클립보드를 전송하고 있어요…");
    return Json{{"clipboardText", {{"_0", id_}, {"_1", *result.text}}}};
  }
  finish(L"복사한 텍스트가 없거나 클립보드를 사용할 수 없어요.");
  return std::nullopt;
}

void ViewerClipboardRequest::receive(const Json& message, std::int64_t now) {
  expire(now);
  // Messages are objects with a single member whose key is the kind. Others are ignored without
  // ending the exchange.
  if (!allowed_ || (state_ != State::requesting && state_ != State::sending) ||
      !message.is_object() || message.size() != 1) {
    return;
  }
  try {
    const std::string& kind = message.begin().key();
    const Json& fields = message.begin().value();
    if (kind == "clipboardText") {
      if (fields.at("_0") != Json(id_) || state_ != State::requesting) return;
      const Json& text = fields.at("_1");
      // A second text for the same request is malformed, so it cannot replace the first.
      if (text_ || !text.is_string() || !bounded_utf16(text.get_ref<const std::string&>()))
        return finish(kMalformed);
      text_ = text.get<std::string>();
      // A Mac host's result messages are not read here, so its text completes the request alone.
      // For other hosts both the text and an "ok" result are needed, in either order.
      if (hostIsMac_) complete_ = true;
    } else if (kind == "windowsClipboardResult" && !hostIsMac_) {
      const Json& result = fields.at("_0");
      if (result.at("id") != Json(id_)) return;
      const std::string status = result.at("status").get<std::string>();
      // While sending, "ok" ends the exchange. While requesting, it just marks the answer
      // complete, and takeImport waits until the text is there too.
      if (status == "ok" && state_ == State::sending)
        return finish(L"원격 컴퓨터의 클립보드로 보냈어요.");
      if (status == "ok") {
        complete_ = true;
      } else if (status == "denied") {
        finish(L"원격 컴퓨터에서 복사·붙여넣기를 허용해 주세요.");
      } else if (status == "busy") {
        finish(L"원격 클립보드가 사용 중이에요. 다시 시도해 주세요.");
      } else if (status == "tooLarge") {
        finish(L"텍스트가 너무 길어 가져올 수 없어요.");
      } else {
        finish(L"원격 클립보드를 사용할 수 없어요.");
      }
    }
  } catch (const std::exception&) {
    // Missing members and wrong types throw during the lookups above and end the exchange here.
    finish(kMalformed);
  }
}

std::optional<ClipboardRequest> ViewerClipboardRequest::takeImport(std::int64_t now) {
  expire(now);
  if (!allowed_ || state_ != State::requesting || !complete_ || !text_) return std::nullopt;
  // The change of state means the text is handed out once. The id and deadline stay those of the
  // request, so writing it here must finish within the same time.
  state_ = State::writingHere;
  ClipboardRequest request{id_, std::move(text_)};
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  text_.reset();
  return request;
}

}  // namespace pelmar
