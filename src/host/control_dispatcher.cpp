#include "host/control_dispatcher.h"

#include <limits>

#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Milliseconds kClockSampleInterval{100};

std::optional<AutomaticFeedback> read_feedback(const Json& report, TimePoint now) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
  std::int64_t sequence = 0;
  std::int64_t decodeUs = 0;
  std::int64_t periodUs = 0;
  std::int64_t videoBytes = -1;
  if (!json_bounded_int(report, "sequence", 1, kAny, sequence) ||
      !json_bounded_int(report, "decodeUS", 0, 1'000'000, decodeUs) ||
      !json_bounded_int(report, "periodUS", 4000, 100'000, periodUs) ||
      !json_bounded_int(report, "videoBytes", 0, kAny, videoBytes) || sequence == 0 ||
      periodUs == 0) {
    return std::nullopt;
  }
  return AutomaticFeedback{sequence, Microseconds(decodeUs), Microseconds(periodUs), now,
                           videoBytes < 0 ? std::nullopt : std::optional(videoBytes)};
}

}  // namespace

ControlDispatcher::ControlDispatcher(const SessionView& session, ViewerActivity& activity,
                                     PeerServices& services, ScreenControl& screenControl)
    : session_(session),
      activity_(activity),
      screen_(*services.screen),
      sound_(*services.sound),
      screenControl_(screenControl),
      neighbours_(screenControl.neighbours()) {}

void ControlDispatcher::handleControl(const Json& message, Lane lane) {
  const SlowTaskTrace trace(screen_, "control");
  if (!session_.life.connectedOnce() || !session_.life.isLive()) return;

  if (session_.screen.withheld) {
    if (lane == Lane::fast) return;
    if (namesThisSession(message, "endSession")) {
      screenControl_.releaseScreen();
    } else if (message.contains("viewerActivity")) {
      viewerActivity(channel_payload(message, "viewerActivity"));
    }
  } else if (message.contains("input") || message.contains("windowsSignedButton")) {
    handleInput(message, lane);
  } else if (message.contains("inputClockProbe")) {
    answerClockProbe(channel_payload(message, "inputClockProbe"), lane);
  } else if (lane == Lane::reliable) {
    handleReliable(message);
  }
}

void ControlDispatcher::handleReliable(const Json& message) {
  const SessionFeatures& features = session_.features;
  const auto forward = [&](std::string_view kind, ScreenRequest request) {
    screen_.handleRequest(request, channel_payload(message, kind));
  };
  const auto forwardIfWellFormed = [&](std::string_view kind, ScreenRequest request) {
    if (message.at(kind).contains("_0")) forward(kind, request);
  };

  if (message.contains("screenSharing")) {
    forward("screenSharing", ScreenRequest::screenSharing);
  } else if (features.sessionModes && namesThisSession(message, "fileHeartbeat")) {
    fileHeartbeat();
  } else if (features.curtain && message.contains("curtain")) {
    curtain(channel_payload(message, "curtain"));
  } else if (message.contains("viewerActivity")) {
    viewerActivity(channel_payload(message, "viewerActivity"));
  } else if (message.contains("windowsComparisonPreflight")) {
    forwardIfWellFormed("windowsComparisonPreflight", ScreenRequest::comparisonPreflight);
  } else if (message.contains("windowsComparison")) {
    forwardIfWellFormed("windowsComparison", ScreenRequest::comparison);
  } else if (message.contains("windowsConfigure")) {
    forward("windowsConfigure", ScreenRequest::configure);
  } else if (features.s2 && message.contains("windowsS2Control")) {
    forward("windowsS2Control", ScreenRequest::s2Control);
  } else if (message.contains("windowsAutomaticFeedback")) {
    automaticFeedback(message);
  } else if (features.configurationLevel == 2 && message.contains("windowsCancelConfiguration")) {
    cancelConfiguration(channel_payload(message, "windowsCancelConfiguration"));
  } else if (message.contains("displayFit")) {
    forward("displayFit", ScreenRequest::displayFit);
  } else if (namesThisSession(message, "endSession")) {
    screenControl_.releaseScreen();
  }
}

void ControlDispatcher::handleInput(const Json& message, Lane lane) {
  SessionInput& input = neighbours_.input;
  const auto payload = input.payloadOf(message, lane);
  if (!payload) return;
  input.handleInput(*payload, lane, [&] {
    if (sound_.remoteAudioRequest(*payload, lane, input.inputConfiguredAt()))
      neighbours_.permissions.applyRemoteAudio();
  });
}

void ControlDispatcher::answerClockProbe(const Json& probe, Lane lane) {
  const TimePoint now = session_.system.now();
  const std::int64_t receivedMs = session_.system.unixMilliseconds();
  const auto requestID = json_uuid(probe, "requestID");
  if (lane == Lane::fast || !session_.life.readyAnnounced() || !session_.screen.streaming ||
      session_.life.interrupted() ||
      !json_string_equals(probe, "sessionID", session_.features.sessionID) ||
      !json_string_equals(probe, "epoch", session_.screen.epoch) || !requestID ||
      (lastClockSampleAt_ && now - *lastClockSampleAt_ < kClockSampleInterval)) {
    return;
  }
  lastClockSampleAt_ = now;
  neighbours_.channels.sendControl("inputClockSample",
                                   {{"sessionID", session_.features.sessionID},
                                    {"epoch", session_.screen.epoch},
                                    {"requestID", *requestID},
                                    {"hostReceivedMS", receivedMs},
                                    {"hostSentMS", session_.system.unixMilliseconds()}});
}

void ControlDispatcher::fileHeartbeat() {
  neighbours_.limits.markPresent(session_.system.now());
  if (session_.life.readyAnnounced() && !session_.screen.enabled)
    neighbours_.permissions.repeatReportsOnce();
  neighbours_.permissions.sendFileStatus();
}

void ControlDispatcher::viewerActivity(const Json& report) {
  if (!session_.features.viewerActivity || !session_.life.readyAnnounced()) return;
  const TimePoint now = session_.system.now();
  if (activity_.graceEnded(now))
    return neighbours_.life.endSession("Viewer background grace ended");
  const auto change = activity_.update(report, session_.features.sessionID, now);
  if (change == ViewerActivity::Change::none) return;

  const bool active = change == ViewerActivity::Change::toForeground;
  trace_event(ConnectionEvent::viewerActivity, active ? 1 : 0);
  if (active && session_.life.interrupted()) {
    neighbours_.limits.markViewerBack(now);
  } else {
    screenControl_.setScreenPaused(!active);
  }
}

void ControlDispatcher::curtain(const Json& request) {
  const auto enabled = json_bool(request, "enabled");
  if (!enabled || !json_string_equals(request, "sessionID", session_.features.sessionID)) return;
  if (*enabled &&
      (!session_.allowed.control || session_.screen.paused || !screen_.curtain().available)) {
    screen_.sendCurtainStatus("현재 상태에서는 화면 가림을 켤 수 없어요.");
  } else {
    screen_.requestCurtain(*enabled);
  }
}

void ControlDispatcher::automaticFeedback(const Json& message) {
  const ScreenProgress progress = screen_.progress();
  if (session_.features.s2 || !session_.features.videoIsAdjustable() || !progress.automaticVideo ||
      session_.screen.paused || progress.comparisonActive) {
    return;
  }
  const Json& report = channel_payload(message, "windowsAutomaticFeedback");
  if (json_uuid(report, "sessionID") != session_.features.sessionID ||
      json_uuid(report, "epoch") != session_.screen.epoch) {
    return;
  }
  if (const auto feedback = read_feedback(report, session_.system.now()))
    screen_.handleAutomaticFeedback(*feedback);
}

void ControlDispatcher::cancelConfiguration(const Json& request) {
  const auto requestID = json_uuid(request, "requestID");
  const auto epoch = json_uuid(request, "epoch");
  if (requestID && epoch) screen_.cancelConfiguration(*requestID, *epoch);
}

bool ControlDispatcher::namesThisSession(const Json& message, std::string_view kind) const {
  return message.contains(kind) && channel_payload(message, kind) == session_.features.sessionID;
}

}  // namespace pelmar
