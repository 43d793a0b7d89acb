#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelmar {

// The number under which an end is traced. 0 for a reason that has none.
int end_reason_code(std::string_view reason);

// Where a session is between its first connection and its one end. Changed on the peer thread;
// `endSession`, `ready` and `isOver` are for any thread.
class SessionLifecycle {
 public:
  using EndHandler = std::function<void(const std::string& reason)>;

  explicit SessionLifecycle(EndHandler onEnded) : onEnded_(std::move(onEnded)) {}

  // Announced, connected and not on its way out.
  bool ready() const { return ready_; }
  bool readyAnnounced() const { return readyAnnounced_; }
  bool connectedOnce() const { return connectionCount_ > 0; }
  // When the connection first came up; empty before.
  std::optional<TimePoint> firstConnectedAt() const { return firstConnectedAt_; }
  // Grows with every connection, and when the viewer leaves.
  // The connection dropped after it had been up.
  bool interrupted() const { return interrupted_; }
  // The viewer asked to end, and the channels are draining.
  bool ending() const { return ending_; }
  bool closing() const { return closing_; }
  bool isOver() const { return closing_ || ended_; }
  bool isLive() const { return !isOver() && !ending_; }

  void markConnected(TimePoint now);
  void markInterrupted();
  // Both return false when it had happened before.
  bool markAnnounced();
  bool beginEnding();
  void withdrawReady() { ready_ = false; }
  void beginClosing() { closing_ = true; }

  // The first reason wins.
  void endSession(const std::string& reason) noexcept;

  // For the top of every callback and posted task: does nothing once the peer is closing, and an
  // error ends the session instead of the process.
  template <typename Function>
  void guard(Function&& function) noexcept {
    if (closing_) return;
    try {
      function();
    } catch (const std::exception& error) {
      endSession(error.what());
    } catch (...) {
      endSession("Unknown session failure");
    }
  }

 private:
  const EndHandler onEnded_;
  std::uint64_t connectionCount_ = 0;
  std::optional<TimePoint> firstConnectedAt_;
  bool readyAnnounced_ = false;
  bool interrupted_ = false;
  bool ending_ = false;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> closing_ = false;
};

}  // namespace pelmar
