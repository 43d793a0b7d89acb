#pragma once

#include <cstdint>
#include <string_view>

// The numbers are stored in files and sent to the service, so they never change or get reused.
// clang-format off
#define PELMAR_CONNECTION_EVENTS(EVENT) \
  EVENT(accountStarted, 0) \
  EVENT(accepted, 1) \
  EVENT(hello, 2) \
  EVENT(sessionMissing, 3) \
  EVENT(signalFailure, 4) \
  EVENT(accountFailure, 5) \
  EVENT(peerStarting, 6) \
  EVENT(encoderReady, 7) \
  EVENT(offerSent, 8) \
  EVENT(answerReceived, 9) \
  EVENT(answerApplied, 10) \
  EVENT(connectionState, 11) \
  EVENT(channelsReady, 12) \
  EVENT(peerFailed, 13) \
  EVENT(peerStopped, 14) \
  EVENT(signalReordered, 15) \
  EVENT(signalOrderReleased, 16) \
  EVENT(signalRejected, 17) \
  EVENT(approvalShown, 18) \
  EVENT(accountTransportFailure, 19) \
  EVENT(accountPollRetry, 20) \
  EVENT(accountPollRecovered, 21) \
  EVENT(signalSocketAttempt, 22) \
  EVENT(signalSocketReady, 23) \
  EVENT(signalSocketRetry, 24) \
  EVENT(signalSocketTransportCode, 25) \
  EVENT(signalSessionDelete, 26) \
  EVENT(accountHttpStatus, 27) \
  EVENT(accountErrorCode, 28) \
  EVENT(accountSocketRejected, 29) \
  EVENT(accountSocketClosed, 30) \
  EVENT(accountPresenceReady, 31) \
  EVENT(audioOutputReady, 32) \
  EVENT(audioOutputRecovering, 33) \
  EVENT(viewerActivity, 34) \
  EVENT(videoDrainAgeMS, 35) \
  EVENT(videoDrainPending, 36) \
  EVENT(videoDrainBuffered, 37) \
  EVENT(macViewerRoute, 38) \
  EVENT(macViewerSocket, 39) \
  EVENT(macViewerPost, 40) \
  EVENT(macViewerPostRetry, 41) \
  EVENT(macViewerPacket, 42) \
  EVENT(macViewerVerified, 43) \
  EVENT(macViewerUnrelated, 44) \
  EVENT(macViewerOffer, 45) \
  EVENT(macViewerIce, 46) \
  EVENT(macViewerSignal, 47) \
  EVENT(macViewerRTCState, 48) \
  EVENT(macViewerFailure, 49) \
  EVENT(macViewerTimeout, 50) \
  EVENT(macViewerConfig, 51) \
  EVENT(testSTransportState, 52) \
  EVENT(testSTransportEndReason, 53) \
  EVENT(testSBitrate, 54) \
  EVENT(testSFPS, 55) \
  EVENT(testSCongestion, 56) \
  EVENT(testSLossPPM, 57) \
  EVENT(testSUnrecoveredPPM, 58) \
  EVENT(testSDroppedPPM, 59) \
  EVENT(testSQueueUS, 60) \
  EVENT(testSPipelineUS, 61) \
  EVENT(testSPingMS, 62) \
  EVENT(gamepadIngress, 63) \
  EVENT(gamepadDecision, 64) \
  EVENT(testSStartup, 65) \
  EVENT(testSBitrateCeiling, 66) \
  EVENT(testSCurrentLongEdge, 67) \
  EVENT(testSMaximumLongEdge, 68) \
  EVENT(testSRecommendedLongEdge, 69) \
  EVENT(testSEncodeUS, 70) \
  EVENT(testSDecodeUS, 71) \
  EVENT(testSResolutionReason, 72) \
  EVENT(testSFrameWireBytes, 73) \
  EVENT(testSFrameBudgetBytes, 74) \
  EVENT(testSVisualReports, 75) \
  EVENT(testSVisualRejected, 76) \
  EVENT(testSVisualStarted, 77) \
  EVENT(testSVisualCancelled, 78) \
  EVENT(testSVisualFailed, 79) \
  EVENT(testSVisualLongEdge, 80) \
  EVENT(testSRepairs, 81) \
  EVENT(testSCollapseReductions, 82) \
  EVENT(testSFrameCodecBytes, 83) \
  EVENT(testSFrameCodecBudgetBytes, 84) \
  EVENT(testSSourceWidth, 85) \
  EVENT(testSSourceHeight, 86) \
  EVENT(testSEncodedWidth, 87) \
  EVENT(testSEncodedHeight, 88) \
  EVENT(testSMaximumFPS, 89) \
  EVENT(testSMeasuredEncodedMilliFPS, 90) \
  EVENT(testSMeasuredCaptureMilliFPS, 91) \
  EVENT(testSTransportOutBytesPerSecond, 92) \
  EVENT(testSTransportInBytesPerSecond, 93) \
  EVENT(testSCaptureReplaced, 94) \
  EVENT(testSCaptureExpired, 95) \
  EVENT(testSDispatchExpired, 96) \
  EVENT(testSTransportReplacedFrames, 97) \
  EVENT(testSTransportDisconnectedFrames, 98) \
  EVENT(testSTransportExpiredFrames, 99) \
  EVENT(testSTransportQueueRejectedFrames, 100) \
  EVENT(testSTransportSendRejectedFrames, 101) \
  EVENT(testSTransportSubmittedFrames, 102) \
  EVENT(testSTransportCompleteEnqueuedFrames, 103) \
  EVENT(testSTransportPartialEnqueuedFrames, 104) \
  EVENT(testSReceiveDispatchLifetimeMaxUS, 105) \
  EVENT(screenMediaFailure, 106) \
  EVENT(screenSharingRequest, 107) \
  EVENT(screenFeedbackAgeMS, 108) \
  EVENT(screenFeedbackSerial, 109) \
  EVENT(screenFeedbackLoss, 110) \
  EVENT(screenFeedbackWaiting, 111) \
  EVENT(screenAutoDecodeUS, 112) \
  EVENT(screenAutoPeriodUS, 113) \
  EVENT(screenAutoAgeMS, 114) \
  EVENT(screenRealtimeBitrate, 115) \
  EVENT(screenTxEncoded, 116) \
  EVENT(screenTxDenied, 117) \
  EVENT(screenTxExpiredEmpty, 118) \
  EVENT(screenTxExpiredPartial, 119) \
  EVENT(screenTxSuppressed, 120) \
  EVENT(screenTxSentKey, 121) \
  EVENT(screenTxSentDelta, 122) \
  EVENT(screenTxBuffered, 123) \
  EVENT(screenTxPending, 124) \
  EVENT(screenTxLargestKey, 125) \
  EVENT(screenTxExpiredKey, 126) \
  EVENT(screenTxExpiredDelta, 127) \
  EVENT(screenTxKeyCompleteUS, 128) \
  EVENT(screenTxExpiredKeyBytes, 129) \
  EVENT(screenTxExpiredKeySentBytes, 130) \
  EVENT(screenTxDenyRecovery, 131) \
  EVENT(screenTxDenyInvalid, 132) \
  EVENT(screenTxDenyFrames, 133) \
  EVENT(screenTxDenyDeltaBytes, 134) \
  EVENT(screenTxDenyAge, 135) \
  EVENT(screenTxDenyTotalBytes, 136) \
  EVENT(screenTxDeltaLimit, 137) \
  EVENT(screenTxPayloadBps, 138) \
  EVENT(screenAutoCurrentEdge, 139) \
  EVENT(screenAutoRecommendedEdge, 140) \
  EVENT(screenAutoReason, 141) \
  EVENT(screenAutoEncodeUS, 142) \
  EVENT(screenAutoPixelWidth, 143) \
  EVENT(screenAutoPixelHeight, 144) \
  EVENT(screenEncoderDrain, 145) \
  EVENT(screenEncoderShutdown, 146) \
  EVENT(inputReleaseReason, 147) \
  EVENT(inputInjectionFailure, 148) \
  EVENT(peerShutdownStage, 149) \
  EVENT(initialIceRestart, 150) \
  EVENT(localIceCandidate, 151) \
  EVENT(remoteIceCandidate, 152) \
  EVENT(icePairsTotal, 153) \
  EVENT(icePairsSucceeded, 154) \
  EVENT(iceRequestsSent, 155) \
  EVENT(iceResponsesReceived, 156) \
  EVENT(iceRequestsReceived, 157) \
  EVENT(iceResponsesSent, 158) \
  EVENT(iceGatheringState, 159) \
  EVENT(iceSignalingState, 160) \
  EVENT(videoDrainQueueAgeMS, 161) \
  EVENT(videoDrainProgressAgeMS, 162) \
  EVENT(videoDrainConnectedAgeMS, 163) \
  EVENT(videoDrainCause, 164) \
  EVENT(appExitRequest, 165) \
  EVENT(appWindowDestroyed, 166) \
  EVENT(appRuntimeStopped, 167) \
  EVENT(screenKeyframeRequestRejected, 168) \
  EVENT(screenStartupStage, 169) \
  EVENT(establishedIceRestart, 170) \
  EVENT(pointerSurface, 171) \
  EVENT(displayRecoveryTarget, 172) \
  EVENT(pointerClickDelivered, 173) \
  EVENT(initialIceRetryReason, 174) \
  EVENT(initialIceFirstResponse, 175) \
  EVENT(displayPresence, 179) \
  EVENT(virtualDisplayAcquireMS, 180) \
  EVENT(virtualDisplayPolls, 181) \
  EVENT(virtualDisplayTarget, 182) \
  EVENT(displayRecoveryDecision, 183) \
  EVENT(windowsViewerIceRecovery, 184) \
  EVENT(lockEnrollOutcome, 185) \
  EVENT(lockEnrollError, 186)
// clang-format on

namespace pelmar {

// What trace_event reports. The meaning of an event's value is up to the code that reports it.
enum class ConnectionEvent : std::uint32_t {
#define PELMAR_ENUMERATOR(name, number) name = (number),
  PELMAR_CONNECTION_EVENTS(PELMAR_ENUMERATOR)
#undef PELMAR_ENUMERATOR
};

// "unknown" for a number without a name.
std::string_view trace_event_name(ConnectionEvent event);

// Where an event goes besides the log.
struct EventRouting {
  // Into the connection history.
  bool history = false;
  // The history is then written to last-connection-failure.dat.
  bool persist = false;
  // Into the recent events that diagnostics reports are made of.
  bool store = false;
  // It opens a failure snapshot there.
  bool snapshot = false;
};

EventRouting route_event(ConnectionEvent event, std::int32_t value);

}  // namespace pelmar
