#pragma once

#include <functional>
#include <stop_token>

#include "base/clock.h"
#include "base/handles.h"

namespace pelmar {

// Sleeps more precisely than the system's 16 ms tick, and wakes on a stop request. One thread's.
class Sleeper {
 public:
  explicit Sleeper(const std::stop_token& stop);

  void sleepFor(Microseconds duration) const;

 private:
  Handle timer_;
  Handle stopped_;
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace pelmar
