#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/connection_event.h"

namespace pelmar {

struct TraceEventRecord {
  std::int64_t timeMs = 0;
  ConnectionEvent type{};
  std::int32_t value = 0;
};

// One failure and the events around it.
struct TraceSnapshot {
  std::string id;
  std::int64_t timeMs = 0;
  // At first the end of the window in which later events are added; after a failed upload, the
  // time of the next attempt.
  std::int64_t dueMs = 0;
  std::int32_t attempts = 0;
  bool inFlight = false;
  std::vector<TraceEventRecord> events;
};

class TraceEventStore;

// The outcome of one upload attempt of a snapshot: delivered or refused for good, it goes;
// otherwise it is due again after its back-off. `httpStatus` is 0 when no reply came.
struct ReportBackoff {
  static void record(const TraceSnapshot& taken, int httpStatus, std::int64_t nowMs);
  static void record(TraceEventStore& store, const TraceSnapshot& taken, int httpStatus,
                     std::int64_t nowMs);
};

// Keeps recent events and turns failures into snapshots to upload. Thread-safe; all times are
// Unix milliseconds.
class TraceEventStore {
 public:
  // The process's store.
  static TraceEventStore& instance();

  // Nothing is kept without an owner, and a new owner starts empty, so one account's events never
  // travel in another's report.
  void setOwner(const std::string& owner);

  void record(ConnectionEvent type, std::int32_t value, std::int64_t nowMs);

  // The oldest snapshot that is due. It stays in flight until it is settled.
  std::optional<TraceSnapshot> takeDue(std::int64_t nowMs);

 private:
  friend struct ReportBackoff;

  void openSnapshot(std::int64_t nowMs);

  std::mutex mutex_;
  std::string owner_;
  std::deque<TraceEventRecord> recent_;
  std::vector<TraceSnapshot> snapshots_;
  std::int64_t lastSnapshotMs_ = 0;
};

}  // namespace pelmar
