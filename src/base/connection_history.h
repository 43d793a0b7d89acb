#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>

namespace pelmar {

// The history's own record types. They lie below zero, clear of the ConnectionEvent numbers.
enum class HistoryKind : std::int32_t {
  // The first number of these two is the session's tag.
  hostSessionStarted = -1,
  viewerSessionStarted = -2,
  captureFault = -3,
  connectionFailure = -4,
  outboundRequest = -5,
  viewerVideoKnown = -6,
  streamEncoder = -7,
  viewerActivity = -8,
  hostCountersFirst = -9,
  hostCountersSecond = -10,
  transportSample = -11,
};

using HistoryPayload = std::array<std::int64_t, 6>;

struct ConnectionHistoryRecord {
  std::int64_t timeMs = 0;
  // A ConnectionEvent or a HistoryKind.
  std::int32_t type = 0;
  HistoryPayload payload{};
};

// The last noteworthy events, for the connection log that users copy. Not thread-safe.
class ConnectionHistory {
 public:
  static constexpr std::size_t kCapacity = 96;

  // False when the record repeats the newest one within a second and was dropped.
  bool record(std::int32_t type, const HistoryPayload& payload, std::int64_t nowMs);

  // Activity is counted in one record of its own so that it cannot flood the ring.
  void recordActivity(int kind, std::int64_t nowMs);

  void setEnvironment(const std::array<std::uint32_t, 4>& appVersion, std::uint32_t osBuild);

  // The format of last-connection-failure.dat.
  void write(std::ostream& out) const;

  const std::deque<ConnectionHistoryRecord>& ring() const { return ring_; }

 private:
  std::deque<ConnectionHistoryRecord> ring_;
  std::array<std::uint32_t, 4> appVersion_{};
  std::uint32_t osBuild_ = 0;
  std::uint32_t hostTag_ = 0;
  std::uint32_t viewerTag_ = 0;
  ConnectionHistoryRecord activity_{.type = static_cast<std::int32_t>(HistoryKind::viewerActivity)};
};

}  // namespace pelmar
