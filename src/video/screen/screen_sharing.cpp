#include "video/screen/screen_sharing.h"

#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Milliseconds kChangeSpacing{500};
constexpr std::string_view kHardwareUnavailable = "hardwareUnavailable";

}  // namespace

void ScreenSharing::handleScreenSharing(const Json& request) {
  const auto enabled = json_bool(request, "enabled");
  // Any text names a request; the viewer's own ids are UUIDs, but the answer does not depend on it.
  const auto requestID = json_string(request, "requestID");
  if (!terms_.sessionModes || !host_.announced() || !enabled || !requestID ||
      !json_uuid_equals(request, "sessionID", terms_.sessionID)) {
    return;
  }
  const auto* earlier = history_.find(*requestID);
  if (earlier && earlier->requestedEnabled == *enabled) {
    return sendReliableControl(earlier->reply);
  }
  trace_event(ConnectionEvent::screenSharingRequest, *enabled);

  const bool conflicts = earlier != nullptr;
  const bool wasEnabled = host_.flags().screenEnabled;
  const std::string_view result = conflicts ? "requestConflict" : carryOut(request, *enabled);
  const bool isEnabled = host_.flags().screenEnabled;
  if (isEnabled != wasEnabled) nextChangeAt_ = host_.now() + kChangeSpacing;
  sendReliableControl(
      history_.answer({*requestID, *enabled, conflicts}, terms_.sessionID, isEnabled, result));
  result == kHardwareUnavailable ? host_.resendFileStatus() : host_.sendFileStatus();
}

std::string_view ScreenSharing::carryOut(const Json& request, bool enabled) {
  if (json_bool(request, "displayFit") == true) return "separateDisplayFitRequired";
  const bool isEnabled = host_.flags().screenEnabled;
  if (enabled != isEnabled && host_.now() < nextChangeAt_) return "busy";
  if (!enabled) return disable();

  if (request.contains("windowsScreenRecoveryID") &&
      !json_uuid_equals(request, "windowsScreenRecoveryID", status_.screenRecoveryID)) {
    return "busy";
  }
  if (!recovery_.allowsEnabling()) return "busy";
  if (isEnabled) return "noChange";
  if (!host_.videoChannel()) return "videoChannelUnavailable";
  if (host_.flags().paused || !host_.onOwnDesktop() || !host_.signalingStable()) return "busy";
  return enable();
}

std::string_view ScreenSharing::disable() {
  const ScreenOutput& output = stream_.output();
  if (!host_.flags().screenEnabled && !output.lease && !output.virtualDisplayConnection &&
      !recovery_.isPreparing()) {
    return "noChange";
  }
  status_.notice.clear();
  host_.stopScreenStream(/*restoreDisplay=*/true, /*releaseInBackground=*/false);
  return status_.notice.empty() ? "applied" : "restoreFailed";
}

std::string_view ScreenSharing::enable() {
  const bool wasFollowing = recovery_.isFollowingDisplay();
  const bool hadVirtualDisplay = stream_.output().virtualDisplayConnection != nullptr;
  if (!status_.screenRecoveryID.empty()) recovery_.noteViewerRestart(host_.now());
  try {
    recovery_.provideScreen();
    status_ = {};
    host_.enableScreen();
    return "applied";
  } catch (const std::exception& error) {
    ScreenFailure code = encoder_failure_text(error.what());
    if (code == ScreenFailure::other && dynamic_cast<const VideoEncoderStartError*>(&error)) {
      code = ScreenFailure::encoderStart;
    }
    failEnabling(code, wasFollowing, hadVirtualDisplay);
    return kHardwareUnavailable;
  }
}

void ScreenSharing::failEnabling(ScreenFailure code, bool wasFollowing, bool hadVirtualDisplay) {
  const bool openedVirtualDisplay =
      !wasFollowing && !hadVirtualDisplay && stream_.output().virtualDisplayConnection;
  host_.stopScreenStream(/*restoreDisplay=*/openedVirtualDisplay,
                         /*releaseInBackground=*/wasFollowing);
  if (wasFollowing) recovery_.keepFollowingDisplay();
  trace_event(ConnectionEvent::screenMediaFailure, static_cast<int>(code));
  status_.lastScreenFailure = code;
  status_.notice = "화면 전송을 시작하지 못했어요. PC 화면과 인코더 상태를 확인해 주세요.";
}

void ScreenSharing::sendReliableControl(Json payload) {
  host_.sendControl("screenSharingChanged", std::move(payload));
}

}  // namespace pelmar
