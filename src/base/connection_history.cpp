#include "base/connection_history.h"

#include <ostream>

namespace pelmar {
namespace {

constexpr std::int64_t kRepeatWindowMs = 1000;
constexpr int kSeparatelyCountedActivity = 5;

void write_record(std::ostream& out, const ConnectionHistoryRecord& record) {
  out << record.timeMs << ' ' << record.type;
  for (const std::int64_t number : record.payload) out << ' ' << number;
  out << '\n';
}

}  // namespace

bool ConnectionHistory::record(std::int32_t type, const HistoryPayload& payload,
                               std::int64_t nowMs) {
  if (!ring_.empty()) {
    const ConnectionHistoryRecord& newest = ring_.back();
    const bool recent = nowMs >= newest.timeMs && nowMs - newest.timeMs < kRepeatWindowMs;
    if (recent && newest.type == type && newest.payload == payload) return false;
  }

  const auto kind = static_cast<HistoryKind>(type);
  if (kind == HistoryKind::hostSessionStarted) {
    hostTag_ = static_cast<std::uint32_t>(payload[0]);
    activity_.timeMs = nowMs;
    activity_.payload = {};
  } else if (kind == HistoryKind::viewerSessionStarted) {
    viewerTag_ = static_cast<std::uint32_t>(payload[0]);
  } else if (kind == HistoryKind::outboundRequest) {
    viewerTag_ = 0;
  }

  if (ring_.size() == kCapacity) ring_.pop_front();
  ring_.push_back({nowMs, type, payload});
  return true;
}

void ConnectionHistory::recordActivity(int kind, std::int64_t nowMs) {
  activity_.timeMs = nowMs;
  ++activity_.payload[0];
  if (kind == kSeparatelyCountedActivity) ++activity_.payload[1];
  activity_.payload[2] = kind;
}

void ConnectionHistory::setEnvironment(const std::array<std::uint32_t, 4>& appVersion,
                                       std::uint32_t osBuild) {
  appVersion_ = appVersion;
  osBuild_ = osBuild;
}

void ConnectionHistory::write(std::ostream& out) const {
  out << "V1 " << osBuild_;
  for (const std::uint32_t number : appVersion_) out << ' ' << number;
  out << ' ' << hostTag_ << ' ' << viewerTag_ << '\n';
  for (const ConnectionHistoryRecord& record : ring_) write_record(out, record);
  if (activity_.timeMs != 0) write_record(out, activity_);
}

}  // namespace pelmar
