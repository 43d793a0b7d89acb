#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelmar {

// One read or write of this PC's clipboard text. Without text it is a read.
struct ClipboardRequest {
  std::string id;
  std::optional<std::string> text;
};

// The one owner of this PC's clipboard text: a thread with a hidden message-only window that
// performs queued requests one at a time. It decides nothing about sessions: the check and the
// sink it is given do. `request` may be called from any thread; results come on its own.
class ClipboardService {
 public:
  struct Result {
    std::string id;
    // "ok", "denied", "busy", "invalid", "unavailable" or "tooLarge".
    std::string status;
    std::optional<std::string> text;
  };
  using Allowed = std::function<bool(const std::string& id)>;
  using Sink = std::function<void(Result)>;
  static constexpr std::size_t kQueueLimit = 8;

  ClipboardService(Allowed allowed, Sink onResult);
  ClipboardService(std::function<bool()> allowed, Sink onResult);
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;
  // Requests still queued get no result.
  ~ClipboardService();

  // False for a malformed id, an unacceptable text or a full queue; true means one result.
  bool request(ClipboardRequest request);

  Result run(HWND window, const ClipboardRequest& request);

 private:
  friend void run_clipboard_window(ClipboardService& service, std::stop_token stop);

  Allowed allowed_;
  Sink onResult_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<ClipboardRequest> queue_;
  std::jthread worker_;
};

// The body of the service's thread: the clipboard's owner window and the queue's requests.
void run_clipboard_window(ClipboardService& service, std::stop_token stop);

}  // namespace pelmar
