#pragma once

#include <functional>
#include <string>

#include "api/stats/rtc_stats_collector_callback.h"

namespace pelmar {

// Finds the candidate pair that carries the connection in one statistics report. Its callback
// runs on a WebRTC thread.
class S2RouteStats : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit S2RouteStats(std::function<void(const std::string&)> onRoute)
      : onRoute_(std::move(onRoute)) {}

  void OnStatsDelivered(const webrtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override;

 private:
  const std::function<void(const std::string&)> onRoute_;
};

}  // namespace pelmar
