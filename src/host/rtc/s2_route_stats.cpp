#include "host/rtc/s2_route_stats.h"

#include "api/stats/rtcstats_objects.h"
#include "base/error.h"

namespace pelmar {

void S2RouteStats::OnStatsDelivered(
    const webrtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  ignore_failure([&] {
    for (const auto* transport : report->GetStatsOfType<webrtc::RTCTransportStats>()) {
      const std::optional<std::string>& pair = transport->selected_candidate_pair_id;
      if (pair && !pair->empty()) return onRoute_(*pair);
    }
  });
}

}  // namespace pelmar
