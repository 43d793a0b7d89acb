#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace pelmar {

// Whether a connection still works, and the one way in which it ends itself. "Viewer session"
// thread, except that any may close it or ask whether it is closed.
class ClientLife {
 public:
  explicit ClientLife(std::function<void(const std::string&)> onFailed)
      : onFailed_(std::move(onFailed)) {}

  // True the first time.
  bool close() { return !closed_.exchange(true); }
  bool isClosed() const { return closed_; }
  bool isLive() const { return !closed_ && !failed_; }

  void fail(const std::string& text) {
    if (!isLive()) return;
    failed_ = true;
    onFailed_(text);
  }

  // Every entry from WebRTC goes through here, since no exception may cross into it.
  void guard(const auto& step) {
    try {
      if (isLive()) step();
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }

 private:
  const std::function<void(const std::string&)> onFailed_;
  std::atomic<bool> closed_ = false;
  bool failed_ = false;
};

}  // namespace pelmar
