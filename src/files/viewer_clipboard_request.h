#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "files/clipboard_service.h"

namespace pelmar {

// The one clipboard operation of a viewer session that may be pending, from the press of a button
// to its status text. Every method runs under the session's mutex; `now` is monotonic microseconds.
class ViewerClipboardRequest {
 public:
  enum class State { idle = 0, readingHere = 1, requesting = 2, sending = 3, writingHere = 4 };
  static constexpr std::int64_t kDeadlineMicroseconds = 10'000'000;

  explicit ViewerClipboardRequest(bool hostIsMac) : hostIsMac_(hostIsMac) {}

  void finish(const wchar_t* text);
  void expire(std::int64_t now);
  void setAllowed(bool allowed);
  // For the local service's check: whether a result or a write for `id` is still wanted.
  bool matches(const std::string& id, std::int64_t now);
  void finishIfMatches(const std::string& id, const wchar_t* text);
  void finishIfPending(const wchar_t* text);
  void imported(bool ok);

  // "클립보드 보내기": a read of this PC's clipboard to queue.
  std::optional<ClipboardRequest> beginLocalRead(std::int64_t now);
  // "클립보드 가져오기" (without text): the message to send on "clipboard".
  std::optional<Json> begin(const std::optional<std::string>& text, std::int64_t now);
  // A result of this PC's service: perhaps the message that sends its text.
  std::optional<Json> localResult(const ClipboardService::Result& result, std::int64_t now);
  // A message of the host on "clipboard".
  void receive(const Json& message, std::int64_t now);
  // For the periodic tick: the remote text to write here, once it is complete.
  std::optional<ClipboardRequest> takeImport(std::int64_t now);

  State state() const { return state_; }
  bool allowed() const { return allowed_; }
  bool hostIsMac() const { return hostIsMac_; }
  const std::string& id() const { return id_; }
  const std::wstring& status() const { return status_; }

 private:
  void start(State state, std::int64_t now, const wchar_t* status);

  const bool hostIsMac_;
  State state_ = State::idle;
  bool allowed_ = false;
  bool complete_ = false;
  std::string id_;
  std::optional<std::string> text_;
  std::int64_t deadline_ = 0;
  std::wstring status_;
};

}  // namespace pelmar
