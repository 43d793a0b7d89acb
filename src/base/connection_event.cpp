#include "base/connection_event.h"

#include <algorithm>
#include <initializer_list>

namespace pelmar {
namespace {

using enum ConnectionEvent;

// Values of the connectionState event, as WebRTC numbers them.
constexpr std::int32_t kDisconnected = 3;
constexpr std::int32_t kFailed = 4;
// The value of peerFailed when the viewer simply left.
constexpr std::int32_t kEndedByViewer = 2;

bool is_one_of(ConnectionEvent event, std::initializer_list<ConnectionEvent> events) {
  return std::ranges::find(events, event) != events.end();
}

bool is_between(ConnectionEvent event, ConnectionEvent first, ConnectionEvent last) {
  return event >= first && event <= last;
}

bool is_failure(ConnectionEvent event, std::int32_t value) {
  if (event == peerFailed) return value != kEndedByViewer;
  if (event == connectionState) return value == kFailed;
  if (event == windowsViewerIceRecovery) return value == 4 || value == 5;
  return is_one_of(event, {signalFailure, signalRejected, macViewerFailure, macViewerTimeout,
                           screenMediaFailure});
}

bool is_milestone(ConnectionEvent event) {
  return is_between(event, peerStarting, channelsReady) ||
         is_between(event, screenStartupStage, initialIceFirstResponse) ||
         is_between(event, displayPresence, lockEnrollError) ||
         is_one_of(event, {accepted, hello, peerStopped, approvalShown, signalSocketReady,
                           accountHttpStatus, accountErrorCode, accountSocketClosed, macViewerOffer,
                           macViewerRTCState, inputInjectionFailure, initialIceRestart,
                           iceGatheringState});
}

bool is_worth_a_file(ConnectionEvent event, std::int32_t value) {
  return (event == pointerSurface && value != 0) ||
         is_one_of(event, {displayRecoveryTarget, displayRecoveryDecision});
}

// Everything else is a measurement, which would crowd these out.
bool is_reported(ConnectionEvent event) {
  const bool unnamed = event > initialIceFirstResponse && event < displayPresence;
  return unnamed || is_between(event, accountStarted, viewerActivity) ||
         is_between(event, macViewerRoute, macViewerConfig) ||
         is_between(event, testSVisualReports, testSReceiveDispatchLifetimeMaxUS) ||
         is_between(event, lockEnrollOutcome, lockEnrollError);
}

bool opens_snapshot(ConnectionEvent event, std::int32_t value) {
  if (event == connectionState) return value == kDisconnected || value == kFailed;
  return is_one_of(
      event, {sessionMissing, signalFailure, accountFailure, peerFailed, signalRejected,
              accountTransportFailure, accountSocketRejected, macViewerFailure, macViewerTimeout});
}

}  // namespace

std::string_view trace_event_name(ConnectionEvent event) {
  switch (event) {
#define PELMAR_NAME(name, number) \
  case name:                      \
    return #name;
    PELMAR_CONNECTION_EVENTS(PELMAR_NAME)
#undef PELMAR_NAME
  }
  return "unknown";
}

EventRouting route_event(ConnectionEvent event, std::int32_t value) {
  const bool failure = is_failure(event, value);
  return {.history = failure || is_milestone(event),
          .persist = failure || is_worth_a_file(event, value),
          .store = is_reported(event),
          .snapshot = opens_snapshot(event, value)};
}

}  // namespace pelmar
