#pragma once

#include <deque>
#include <optional>
#include <string>

#include "base/clock.h"
#include "protocol/data_link.h"

namespace pelmar {

// Control messages that wait for room in their channel. Peer thread only.
class ControlSendQueue {
 public:
  // False when the queue is full.
  bool push(std::string text, TimePoint now) {
    if (entries_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) return false;
    bytes_ += text.size();
    entries_.push_back({std::move(text), now});
    return true;
  }

  // Sends what the link has room for. False when the viewer has stopped taking messages.
  bool flush(DataLink& link, TimePoint now) {
    if (suspendedAt_ || entries_.empty()) return true;
    const TimePoint oldest = entries_.front().queuedAt;
    if (oldest > now || now - oldest >= kStallLimit) return false;
    if (!link.isOpen()) return true;
    while (!entries_.empty() && link.bufferedBytes() <= kMaxBufferedBytes &&
           link.send(bytes_of(entries_.front().text))) {
      bytes_ -= entries_.front().text.size();
      entries_.pop_front();
    }
    return true;
  }

  // While the connection is down nothing is sent and nothing ages.
  void suspend(TimePoint now) { suspendedAt_ = suspendedAt_.value_or(now); }
  void resume(TimePoint now) {
    if (!suspendedAt_) return;
    for (Entry& entry : entries_) entry.queuedAt += now - std::max(entry.queuedAt, *suspendedAt_);
    suspendedAt_.reset();
  }

 private:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::size_t kMaxBytes = 262'144;
  static constexpr std::uint64_t kMaxBufferedBytes = 65'536;
  static constexpr Seconds kStallLimit{8};

  struct Entry {
    std::string text;
    TimePoint queuedAt;
  };

  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::optional<TimePoint> suspendedAt_;
};

}  // namespace pelmar
