#pragma once

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/json.h"

namespace pelmar {

// Carries events from the account thread to the UI thread, without making either wait.
class AccountEventQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Drops the event when the queue is full: the next "state" makes up for a lost one.
  void push(Json event) {
    const std::lock_guard lock(mutex_);
    if (events_.size() < kCapacity) events_.push_back(std::move(event));
  }

  std::deque<Json> takeAll() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Json> events_;
};

// Whether both name one request. An event without an "id" or a "ticket" names none.
inline bool same_approval(const Json& left, const Json& right) {
  const auto same = [&](std::string_view key) {
    const Json* mine = json_member(left, key);
    const Json* theirs = json_member(right, key);
    return mine && theirs && *mine == *theirs;
  };
  return same("id") && same("ticket");
}

// Whether the request was withdrawn before the window got to it.
inline bool approval_invalidated(const std::deque<Json>& batch, const Json& approval) {
  return std::ranges::any_of(batch, [&](const Json& event) {
    return json_string(event, "type") == "approvalInvalidated" && same_approval(event, approval);
  });
}

}  // namespace pelmar
