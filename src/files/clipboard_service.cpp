/*
 * Reads and writes the clipboard's Unicode text on one worker thread that owns a message-only
 * window. Callers put checked requests into a short queue under a mutex; the worker takes them in
 * order, runs each without the lock and hands the outcome to the sink. Permission is asked again
 * at several points of a request, because it can be withdrawn while the clipboard is being opened
 * or read. Between requests, and at intervals when idle, the worker dispatches window messages.
 */
#include "files/clipboard_service.h"

#include <cstring>

#include "base/process.h"
#include "base/session_id.h"
#include "files/shared_path.h"

namespace pelmar {
namespace {

constexpr std::chrono::milliseconds kWakeInterval{100};
// Counted in UTF-16 units, without the terminator.
constexpr std::size_t kMaxUnits = 16'000;

// Closes the clipboard on every way out of a request.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND window) : open_(OpenClipboard(window) != 0) {}
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

void dispatch_waiting_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

ClipboardService::ClipboardService(Allowed allowed, Sink onResult)
    : allowed_(std::move(allowed)), onResult_(std::move(onResult)) {
  // Started in the body, when the callbacks, mutex and queue that the thread uses already exist.
  worker_ = std::jthread([this](std::stop_token stop) { run_clipboard_window(*this, stop); });
}

// Adapts a check that does not care which request is asking.
ClipboardService::ClipboardService(std::function<bool()> allowed, Sink onResult)
    : ClipboardService(
          Allowed([allowed = std::move(allowed)](const std::string&) { return allowed(); }),
          std::move(onResult)) {}

ClipboardService::~ClipboardService() {
  worker_.request_stop();
  // The worker finishes a request already in progress before the join returns, so a sink that
  // blocks also blocks destruction.
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ClipboardService::request(ClipboardRequest request) {
  if (!is_uuid(request.id) || (request.text && !bounded_utf16(*request.text))) return false;
  const std::scoped_lock lock(mutex_);
  // The request being performed has already left the queue, so nine can be outstanding: one
  // running and eight waiting.
  if (queue_.size() >= kQueueLimit) return false;
  queue_.push_back(std::move(request));
  wake_.notify_one();
  return true;
}

void run_clipboard_window(ClipboardService& service, std::stop_token stop) {
  // Created on this thread because Windows delivers a window's messages to its creator, and only
  // that thread may destroy it.
  const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  while (true) {
    ClipboardRequest next;
    {
      std::unique_lock lock(service.mutex_);
      if (!service.wake_.wait_for(lock, stop, kWakeInterval,
                                  [&] { return !service.queue_.empty(); })) {
        if (stop.stop_requested()) break;
        // The window owns the clipboard after a write, and another program's EmptyClipboard or
        // GetClipboardData waits for it to answer; an idle worker must not keep them waiting.
        lock.unlock();
        dispatch_waiting_messages();
        continue;
      }
      if (stop.stop_requested()) break;
      next = std::move(service.queue_.front());
      // The lock ends with this block, so neither the clipboard work nor the sink holds it and the
      // sink may call `request`.
      service.queue_.pop_front();
    }
    ClipboardService::Result result{next.id, "unavailable", std::nullopt};
    try {
      result = service.run(window, next);
    } catch (...) {
      result = {next.id, "unavailable", std::nullopt};
    }
    if (!stop.stop_requested()) {
      try {
        service.onResult_(std::move(result));
      } catch (...) {
        // A sink that threw gets one more call, without the text; a second failure is dropped so
        // that the worker lives on.
        if (!stop.stop_requested()) {
          try {
            service.onResult_({next.id, "unavailable", std::nullopt});
          } catch (...) {
          }
        }
      }
    }
    dispatch_waiting_messages();
  }
  if (window) DestroyWindow(window);
}

ClipboardService::Result ClipboardService::run(HWND window, const ClipboardRequest& request) {
  Result result{request.id, "denied", std::nullopt};
  const auto permitted = [&] { return allowed_(request.id) && is_expected_input_desktop(); };
  if (!window || !permitted()) return result;

  std::optional<std::wstring> wide;
  if (request.text) {
    wide = bounded_utf16(*request.text);
    if (!wide) return {request.id, "invalid", std::nullopt};
  }
  const OpenedClipboard clipboard(window);
  if (!clipboard) return {request.id, "busy", std::nullopt};
  if (!permitted()) return result;

  if (wide) {
    // The extra unit is the terminating null that CF_UNICODETEXT requires: "ab" takes 6 bytes.
    const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return {request.id, "unavailable", std::nullopt};
    void* memory = GlobalLock(block);
    if (!memory) {
      GlobalFree(block);
      return {request.id, "unavailable", std::nullopt};
    }
    std::memcpy(memory, wide->c_str(), bytes);
    GlobalUnlock(block);
    // Once SetClipboardData succeeds the clipboard owns the block.
    if (allowed_(request.id) && EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block))
      return {request.id, "ok", std::nullopt};
    // Reached only when the clipboard did not take the block, which therefore is still ours to
    // free.
    GlobalFree(block);
    return {request.id, "unavailable", std::nullopt};
  }

  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return {request.id, "ok", std::string()};
  const HANDLE block = GetClipboardData(CF_UNICODETEXT);
  if (!block) return {request.id, "unavailable", std::nullopt};
  const SIZE_T size = GlobalSize(block);
  // A block must hold at least one whole UTF-16 unit, and an odd byte count cannot be UTF-16 text.
  if (size <= 1 || size % 2 != 0) return {request.id, "unavailable", std::nullopt};
  const auto* units = static_cast<const wchar_t*>(GlobalLock(block));
  if (!units) return {request.id, "unavailable", std::nullopt};
  // The search stops at the block's end or one unit past the limit. A text of 16,000 units has its
  // null at index 16,000, the last one visited; a longer text, or one without a null, ends as
  // "tooLarge".
  const std::size_t limit = std::min<std::size_t>(size / 2, kMaxUnits + 1);
  std::optional<std::string> text;
  for (std::size_t i = 0; i < limit; ++i) {
    if (units[i] == L'\0') {
      text = bounded_utf8(units, i);
      break;
    }
  }
  GlobalUnlock(block);
  result = {request.id, text ? "ok" : "tooLarge", text};
  // Permission withdrawn during the read discards the text that was already copied.
  if (!permitted()) return {request.id, "denied", std::nullopt};
  return result;
}

}  // namespace pelmar
