#pragma once

#include <functional>
#include <optional>

#include "api/stats/rtc_stats_collector_callback.h"
#include "base/connection_history.h"

namespace pelmar {

// Sums up the connectivity checks of one statistics report.
class InitialICECheckStats : public webrtc::RTCStatsCollectorCallback {
 public:
  // A counter is empty when no pair carried it.
  struct Sample {
    void trace() const;
    HistoryPayload payload(std::uint32_t sessionKey) const;

    std::uint64_t pairs = 0;
    std::uint64_t succeeded = 0;
    std::optional<std::uint64_t> requestsSent;
    std::optional<std::uint64_t> responsesReceived;
    std::optional<std::uint64_t> requestsReceived;
    std::optional<std::uint64_t> responsesSent;
  };

  InitialICECheckStats(std::function<void(const Sample&)> onSample, bool traceCounters)
      : onSample_(std::move(onSample)), traceCounters_(traceCounters) {}

  void OnStatsDelivered(const webrtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override;

 private:
  const std::function<void(const Sample&)> onSample_;
  const bool traceCounters_;
};

}  // namespace pelmar
