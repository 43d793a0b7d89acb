#pragma once

#include <memory>
#include <mutex>
#include <type_traits>

namespace pelmar {

// Cuts a capture's threads off from their session. A driver can hold those threads for as long as
// it likes, so they are let go in the background, and only a few at a time may exist. Any thread.
class CaptureLifetime : public std::enable_shared_from_this<CaptureLifetime> {
 public:
  // Throws "GPU capture cleanup capacity exhausted".
  CaptureLifetime();
  ~CaptureLifetime();

  // After either, no guarded function is running or will run. `end` is for a capture that failed
  // and may still hold its display.
  void end();
  void silence();
  static bool anyEnded();

  // A skipped call gives a value-initialised result. Guarded functions must not nest.
  template <typename Function>
  auto guard(Function function) {
    return [self = shared_from_this(), function = std::move(function)](auto&&... arguments) {
      using Result = std::invoke_result_t<const Function&, decltype(arguments)...>;
      const std::scoped_lock lock(self->lock_);
      if (self->silent_) return Result();
      return function(std::forward<decltype(arguments)>(arguments)...);
    };
  }

 private:
  std::mutex lock_;
  bool silent_ = false;
  bool ended_ = false;
};

}  // namespace pelmar
