#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace pelmar {

// Runs one job at a time in the background and keeps its result until it is taken. The thread is
// detached, because a job may hang on an unreachable drive and must not hold up quitting.
template <typename Result>
class OptionalSetupTask {
 public:
  // False while a job runs. `fallback` is the result of a job that throws.
  bool start(std::function<Result()> job, Result fallback) {
    const std::lock_guard lock(state_->mutex);
    if (state_->running) return false;
    state_->result.reset();
    std::thread([state = state_, job = std::move(job), result = std::move(fallback)]() mutable {
      ignore_failure([&] { result = job(); });
      const std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->running = false;
    }).detach();
    state_->running = true;
    return true;
  }

  bool running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->running;
  }

  std::optional<Result> take() {
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->result, std::nullopt);
  }

 private:
  struct State {
    std::mutex mutex;
    bool running = false;
    std::optional<Result> result;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmar
