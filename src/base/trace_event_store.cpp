#include "base/trace_event_store.h"

#include <algorithm>

#include "base/session_id.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxRecentEvents = 48;
constexpr std::size_t kMaxSnapshotEvents = 64;
constexpr std::size_t kMaxSnapshots = 4;
constexpr std::int32_t kMaxAttempts = 6;

constexpr std::int64_t kMaxAgeMs = 86'400'000;
constexpr std::int64_t kAftermathMs = 1500;
constexpr std::int64_t kSnapshotSpacingMs = 60'000;
constexpr std::int64_t kFirstRetryMs = 30'000;
constexpr std::int64_t kLongestRetryMs = 600'000;
constexpr std::int64_t kRateLimitedRetryMs = 3'600'000;

constexpr int kUnauthorized = 401;
constexpr int kRequestTimeout = 408;
constexpr int kTooManyRequests = 429;

// Accepted, or refused for a reason that a retry would not change.
bool is_final(int status) {
  if (status == kUnauthorized || status == kRequestTimeout || status == kTooManyRequests) {
    return false;
  }
  return status / 100 == 2 || status / 100 == 4;
}

std::int64_t retry_delay_ms(int status, std::int32_t attempts) {
  if (status == kTooManyRequests) return kRateLimitedRetryMs;
  return std::min(kFirstRetryMs << std::clamp(attempts - 1, 0, kMaxAttempts), kLongestRetryMs);
}

}  // namespace

void TraceEventStore::setOwner(const std::string& owner) {
  const std::scoped_lock lock(mutex_);
  if (owner == owner_) return;
  owner_ = owner;
  recent_.clear();
  snapshots_.clear();
  lastSnapshotMs_ = 0;
}

void TraceEventStore::record(ConnectionEvent type, std::int32_t value, std::int64_t nowMs) {
  const EventRouting routing = route_event(type, value);
  const std::scoped_lock lock(mutex_);
  if (!routing.store || owner_.empty()) return;

  while (!recent_.empty() && nowMs - recent_.front().timeMs > kMaxAgeMs) recent_.pop_front();
  const TraceEventRecord event{nowMs, type, value};
  recent_.push_back(event);
  if (recent_.size() > kMaxRecentEvents) recent_.pop_front();

  if (!snapshots_.empty()) {
    TraceSnapshot& newest = snapshots_.back();
    const bool collecting = newest.attempts == 0 && newest.dueMs >= nowMs;
    if (collecting && newest.events.size() < kMaxSnapshotEvents) newest.events.push_back(event);
  }
  if (routing.snapshot) openSnapshot(nowMs);
}

void TraceEventStore::openSnapshot(std::int64_t nowMs) {
  if (lastSnapshotMs_ != 0 && nowMs - lastSnapshotMs_ < kSnapshotSpacingMs) return;
  if (snapshots_.size() == kMaxSnapshots) {
    const auto idle = std::ranges::find(snapshots_, false, &TraceSnapshot::inFlight);
    if (idle == snapshots_.end()) return;
    snapshots_.erase(idle);
  }
  snapshots_.push_back({.id = new_session_id(),
                        .timeMs = nowMs,
                        .dueMs = nowMs + kAftermathMs,
                        .events = {recent_.begin(), recent_.end()}});
  lastSnapshotMs_ = nowMs;
}

std::optional<TraceSnapshot> TraceEventStore::takeDue(std::int64_t nowMs) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(snapshots_, [&](const TraceSnapshot& snapshot) {
    return !snapshot.inFlight &&
           (nowMs - snapshot.timeMs > kMaxAgeMs || snapshot.attempts >= kMaxAttempts);
  });
  const auto due = std::ranges::find_if(snapshots_, [&](const TraceSnapshot& snapshot) {
    return !snapshot.inFlight && nowMs >= snapshot.dueMs;
  });
  if (due == snapshots_.end()) return std::nullopt;
  due->inFlight = true;
  ++due->attempts;
  return *due;
}

void ReportBackoff::record(const TraceSnapshot& taken, int httpStatus, std::int64_t nowMs) {
  record(TraceEventStore::instance(), taken, httpStatus, nowMs);
}

void ReportBackoff::record(TraceEventStore& store, const TraceSnapshot& taken, int httpStatus,
                           std::int64_t nowMs) {
  const std::scoped_lock lock(store.mutex_);
  const auto snapshot = std::ranges::find(store.snapshots_, taken.id, &TraceSnapshot::id);
  if (snapshot == store.snapshots_.end()) return;
  if (is_final(httpStatus)) {
    store.snapshots_.erase(snapshot);
    return;
  }
  snapshot->inFlight = false;
  snapshot->dueMs = nowMs + retry_delay_ms(httpStatus, snapshot->attempts);
}

}  // namespace pelmar
