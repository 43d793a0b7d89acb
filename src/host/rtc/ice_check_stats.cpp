#include "host/rtc/ice_check_stats.h"

#include "api/stats/rtcstats_objects.h"
#include "base/error.h"
#include "base/trace.h"

namespace pelmar {
namespace {

using Counter = std::optional<std::uint64_t>;

constexpr std::uint64_t kLargestCount = 1'000'000'000;

int capped(Counter counter, int missing = 0) {
  return counter ? static_cast<int>(std::min(*counter, kLargestCount)) : missing;
}

void add(Counter& sum, Counter counter) {
  if (counter) sum = sum.value_or(0) + *counter;
}

}  // namespace

void InitialICECheckStats::Sample::trace() const {
  trace_event(ConnectionEvent::icePairsTotal, capped(pairs));
  trace_event(ConnectionEvent::icePairsSucceeded, capped(succeeded));
  trace_event(ConnectionEvent::iceRequestsSent, capped(requestsSent));
  trace_event(ConnectionEvent::iceResponsesReceived, capped(responsesReceived));
  trace_event(ConnectionEvent::iceRequestsReceived, capped(requestsReceived));
  trace_event(ConnectionEvent::iceResponsesSent, capped(responsesSent));
}

HistoryPayload InitialICECheckStats::Sample::payload(std::uint32_t sessionKey) const {
  return {sessionKey,
          capped(pairs),
          capped(succeeded),
          capped(requestsSent, -1),
          capped(responsesReceived, -1),
          capped(requestsReceived, -1)};
}

void InitialICECheckStats::OnStatsDelivered(
    const webrtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  ignore_failure([&] {
    Sample sample;
    for (const auto* pair : report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      ++sample.pairs;
      if (pair->state == "succeeded") ++sample.succeeded;
      add(sample.requestsSent, pair->requests_sent);
      add(sample.responsesReceived, pair->responses_received);
      add(sample.requestsReceived, pair->requests_received);
      add(sample.responsesSent, pair->responses_sent);
    }
    onSample_(sample);
    if (traceCounters_) sample.trace();
  });
}

}  // namespace pelmar
