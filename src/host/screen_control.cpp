/*
 * Runs the screen side of a session from preparation to release, and keeps input, sound,
 * permissions and limits in step with it. The screen is prepared first; a later announcement
 * starts the stream once the needed channels are open. The flags in the shared state steer the
 * rest: enabled and streaming say how far the screen has come, withheld overrides a request to
 * resume, and generation tells a current failure report from a stale one. Stopping the stream
 * leaves a file session behind, while releasing ends the whole session after its last messages
 * have had time to leave.
 */
#include "host/screen_control.h"

#include <thread>

#include "base/error.h"
#include "base/trace.h"
#include "capture/gpu_device.h"
#include "video/screen/recovery_policy.h"

namespace pelmar {
namespace {

// Together these bound the wait in finishRelease to about 75 polls.
constexpr Milliseconds kDrainLimit{1500};
constexpr Milliseconds kDrainCheckInterval{20};
// What has left the channel's buffer is still on its way.
constexpr Milliseconds kDeliveryAllowance{100};
constexpr Milliseconds kRestoreRetryDelay{100};

// The numbers go into the trace as plain integers, so changing one changes what a trace means.
enum class RecoveryDecision { gpuLostAtStart = 5, restoreFailed = 6, restoreUnavailable = 7 };

void trace_decision(RecoveryDecision decision) {
  trace_event(ConnectionEvent::displayRecoveryDecision, static_cast<int>(decision));
}

}  // namespace

// Members are built in the order the class declares them. pointer_ reads neighbours_ and screen_,
// so both must stay declared before it.
ScreenControl::ScreenControl(const SessionView& session, ScreenState& state, PeerServices& services,
                             Neighbours neighbours)
    : session_(session),
      state_(state),
      screen_(*services.screen),
      sound_(*services.sound),
      files_(*services.files),
      neighbours_(std::move(neighbours)),
      pointer_(session, neighbours_.channels, neighbours_.input.injector(), screen_,
               *neighbours_.tasks, [this](const std::string& text) { screenFailed(text); }),
      displayWatch_(session, screen_) {
  state_.enabled = !session.features.filesOnly;
}

void ScreenControl::prepare() {
  if (!state_.enabled) return;
  // Asked afresh at each use, because the desktop may change while prepareScreen runs.
  const auto survivesWithoutScreen = [&] {
    return session_.features.dataChannelVideo && session_.features.sessionModes &&
           session_.system.onOwnDesktop();
  };
  // A session that needs its screen skips the display query and goes on to prepareScreen, whose
  // exception then reaches the caller.
  if (survivesWithoutScreen() && startsWithoutDisplay()) {
    screen_.beginScreenStart();
    state_.enabled = false;
    return;
  }
  try {
    screen_.prepareScreen();
  } catch (const std::exception& error) {
    if (!isGpuLoss(error) || !survivesWithoutScreen()) throw;
    trace_decision(RecoveryDecision::gpuLostAtStart);
    // Has to precede the stop, which gives up the capture that the target is taken from.
    screen_.keepRecoveryTarget();
    stopScreenStream(/*restoreDisplay=*/false, /*releaseInBackground=*/true);
  }
}

// A failed query counts as a display being there, so prepare tries the normal way and any real
// fault surfaces in prepareScreen.
bool ScreenControl::startsWithoutDisplay() {
  try {
    return screen_.lacksPhysicalDisplay();
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A Windows error is judged by its code alone; the screen is asked only about other exceptions.
// The text comparison is exact, so it must change together with the message it matches.
bool ScreenControl::isGpuLoss(const std::exception& error) const {
  if (std::string_view(error.what()) == "Desktop capture recovery GPU device reset") return true;
  const auto* failedCall = dynamic_cast<const WindowsOperationError*>(&error);
  return failedCall ? is_device_loss(static_cast<HRESULT>(failedCall->code()))
                    : screen_.deviceLost();
}

// Can be called again and again: markAnnounced singles out the first pass, and the streaming flag
// keeps a running stream from being started twice.
void ScreenControl::announceReady() {
  const SlowTaskTrace trace(screen_, "ready");
  const ChannelSet& channels = neighbours_.channels;
  // A session without a screen needs just the control channel; one with a screen also waits for
  // video.
  if (!session_.life.connectedOnce() || !session_.life.isLive() || state_.withheld ||
      !channels.isOpen(ChannelKind::control) || (state_.enabled && !channels.isVideoOpen())) {
    return;
  }
  const bool isNew = neighbours_.life.markAnnounced();
  if (isNew) {
    announcedAt_ = session_.system.now();
    neighbours_.limits.markPresent(*announcedAt_);
    trace_event(ConnectionEvent::channelsReady);
  }

  // A screen that is still being prepared has no stream yet, so a later call picks it up.
  const bool awaitsStream = state_.enabled && !state_.streaming && neighbours_.link.answered();
  const auto stream = awaitsStream ? screen_.stream() : std::nullopt;
  if (stream) startStream(*stream);
  if (stream || isNew) neighbours_.permissions.sendPermissions(true);
  if (state_.streaming && session_.features.curtain && screen_.curtain().available)
    screen_.sendCurtainStatus("");
  neighbours_.permissions.sendFileStatus();
}

// Input is bound to the display before "ready" goes out, so whatever the viewer sends in reply
// meets the new stream. The picture starts after the message that describes it.
void ScreenControl::startStream(const StreamInfo& stream) {
  PermissionKeeper& permissions = neighbours_.permissions;
  state_.streaming = true;
  neighbours_.input.bindToNewStream(stream.display);
  neighbours_.channels.sendControl(
      "ready", hostCapabilities(session_, permissions.facts(), stream, screen_.choices()));
  screen_.startStream();
  permissions.applyRemoteAudio();
  pointer_.start();
  if (permissions.preferences().curtainOnConnect) screen_.requestCurtain(true);
}

void ScreenControl::supervise(TimePoint now) {
  displayWatch_.watchSelected(now);
  screen_.advanceScreenRecovery(now);
  screen_.followDisplayChange(now);
  // The original monitor's return takes the same path as a failure, which leads to the screen's
  // recovery.
  if (displayWatch_.originalReturned(now))
    screenFailed("Desktop capture recovery original monitor returned");
}

void ScreenControl::setScreenPaused(bool pause) {
  pause = pause || state_.withheld;
  // A repeated request stops here and leaves pausedAt_ alone. Paused at 10 s, asked again at 12 s
  // and resumed at 15 s, the limits are credited with 5 s, not 3.
  if (state_.paused.exchange(pause) == pause) return;
  const TimePoint now = session_.system.now();
  if (pause) {
    screen_.finishComparisonRun("paused");
    pausedAt_ = now;
  } else {
    neighbours_.limits.discountPause(pausedAt_, now);
    files_.discountPause(now - pausedAt_);
  }
  neighbours_.input.setPaused(pause);
  screen_.setPaused(pause);
  sound_.setPaused(pause);
}

bool ScreenControl::withholdScreen() {
  const ScreenProgress progress = screen_.progress();
  if (!session_.features.protectedPause || !session_.life.ready() || !session_.life.isLive() ||
      !session_.features.dataChannelVideo || !state_.enabled || !state_.streaming ||
      !screen_.stream() || progress.preparing || screen_.curtain().active ||
      progress.comparisonActive) {
    return false;
  }
  // Set before pausing, so a resume request arriving from now on is turned into a pause until
  // resumeScreen clears the flag.
  state_.withheld = true;
  const bool done = ignore_failure([&] {
    setScreenPaused(true);
    neighbours_.permissions.sendFileStatus();
  });
  return done && !session_.life.isOver();
}

bool ScreenControl::resumeScreen() {
  const auto mayResume = [&] { return session_.life.isLive() && session_.system.onOwnDesktop(); };
  // The user may have taken rights away meanwhile, and the desktop may lock again during that.
  if (!state_.withheld || !mayResume() ||
      !ignore_failure([&] { neighbours_.permissions.sendPermissions(false); }) || !mayResume()) {
    return false;
  }
  // Must be cleared first, or setScreenPaused would turn its argument into true. The screen may
  // still stay paused, if the link is interrupted or the viewer asked for a pause.
  state_.withheld = false;
  const bool done = ignore_failure([&] {
    neighbours_.permissions.sendFileStatus();
    setScreenPaused(session_.life.interrupted() || session_.viewer.pauseRequested());
  });
  return done && !session_.life.isOver();
}

std::string ScreenControl::stopScreenStep() {
  // What remains is a file session, so it needs its files channel.
  if (!session_.features.sessionModes || !session_.features.files ||
      !session_.life.readyAnnounced() || !session_.life.isLive()) {
    return kSessionChangedText;
  }
  try {
    // The enabled flag alone is not enough: prepare clears it while a display is still being
    // sought in the background.
    const ScreenProgress progress = screen_.progress();
    // A session that had stopped already keeps the notice it has, and answers with it.
    if (state_.enabled || progress.holdsDisplayLease || progress.preparing) {
      screen_.clearNotice();
      stopScreenStream(/*restoreDisplay=*/true, /*releaseInBackground=*/false);
    }
    neighbours_.permissions.sendFileStatus();
    // Read again after the stop, since the notice was cleared before it and the stop may have left
    // a new one.
    const std::string notice = screen_.progress().notice;
    return notice.empty() ? "화면·소리 전송을 중단했어요. 파일 연결은 유지돼요." : notice;
  } catch (const std::exception&) {
    return "화면 전송 중단을 완료하지 못했어요. 현재 접속 상태를 확인해 주세요.";
  }
}

void ScreenControl::stopScreenStream(bool restoreDisplay, bool releaseInBackground) {
  screen_.finishComparisonRun("screenStopped");
  state_.enabled = false;
  state_.streaming = false;
  // Makes failure reports already queued for the old stream void; screenFailed compares this
  // number.
  ++state_.generation;
  // A viewer of the screen need not have sent any file heartbeat so far.
  neighbours_.limits.markPresent(session_.system.now());
  pointer_.forgetLastReport();
  neighbours_.input.stop();
  screen_.dropCurtain();
  neighbours_.link.enableAudioTrack(false);
  sound_.stopRecording();
  screen_.stopStream(restoreDisplay, releaseInBackground);
  // Comes last, so the viewer is told about permissions once the screen is off.
  neighbours_.permissions.sendPermissions(true);
}

void ScreenControl::releaseScreen() {
  // Lets one caller through; a second release does nothing.
  if (!neighbours_.life.beginEnding()) return;
  screen_.dropCurtain();
  neighbours_.input.stop();
  screen_.stopCapture();
  screen_.stopEncoder();
  sound_.stopRecording();
  restoreDisplay();
  neighbours_.channels.sendControl("sessionEnded", session_.features.sessionID);
  // The deadline is fixed once and handed on unchanged, so polling cannot extend it.
  finishRelease(session_.system.now() + kDrainLimit);
}

// Polls by posting itself again, which leaves the thread free to send in between. With data still
// unsent at 1490 ms, the next poll at about 1510 ms is past the limit, and the session ends near
// 1610 ms.
void ScreenControl::finishRelease(TimePoint drainDeadline) {
  if (session_.life.isOver()) return;
  if (neighbours_.channels.hasUnsentData() && session_.system.now() < drainDeadline) {
    neighbours_.tasks->post([=, this] { finishRelease(drainDeadline); }, kDrainCheckInterval);
  } else {
    neighbours_.tasks->post([this] { neighbours_.life.endSession("The iPhone ended sharing."); },
                            kDeliveryAllowance);
  }
}

// Blocks the calling thread for the retry delay after a first failure. An unavailable restore is
// traced without a retry.
void ScreenControl::restoreDisplay() {
  DisplayRestore result = screen_.restoreDisplay();
  if (result == DisplayRestore::failed) {
    std::this_thread::sleep_for(kRestoreRetryDelay);
    result = screen_.restoreDisplay();
  }
  if (result == DisplayRestore::failed) trace_decision(RecoveryDecision::restoreFailed);
  if (result == DisplayRestore::unavailable) trace_decision(RecoveryDecision::restoreUnavailable);
}

void ScreenControl::screenFailed(const std::string& text) {
  if (!session_.features.sessionModes) return neighbours_.life.endSession(text);
  // Remembers the generation at the time of the report. If it was 4 and a stop or reset makes it 5
  // before the task runs, the report is dropped.
  neighbours_.tasks->post([this, text, generation = state_.generation.load()] {
    if (generation != state_.generation || !session_.life.isLive() || !state_.enabled ||
        state_.withheld)
      return;
    // Before the announcement there is no working session to fall back on. The viewer gets a fixed
    // text and the cause goes into the trace as a code.
    if (!session_.life.readyAnnounced()) {
      trace_event(ConnectionEvent::screenMediaFailure,
                  static_cast<int>(encoder_failure_text(text)));
      return neighbours_.life.endSession("Screen preparation failed");
    }
    screen_.handleScreenFailure(text);
  });
}

std::function<void(std::string)> ScreenControl::screenFailureReporter() {
  return [this, tasks = std::weak_ptr<TaskQueue>(neighbours_.tasks)](std::string text) {
    // Once the queue is gone the report is dropped, and `this` is used only inside the posted
    // task.
    if (const std::shared_ptr<TaskQueue> queue = tasks.lock()) {
      queue->post([this, text = std::move(text)] { screenFailed(text); });
    }
  };
}

// Undoes the stop only in part: streaming stays as it is, so after a stop announceReady starts the
// new stream.
void ScreenControl::enableScreen() {
  displayWatch_.forgetOriginalSighting();
  state_.enabled = true;
  neighbours_.link.addAudioTrack(session_.allowed.audio);
}

void ScreenControl::resetStream() {
  neighbours_.input.textFocus().cancelTextFocus();
  // Failures reported for the stream before the reset no longer count.
  ++state_.generation;
  state_.epoch = new_session_id();
  state_.videoTrackID = "screen-" + new_session_id();
  pointer_.forgetLastReport();
}

void ScreenControl::sendDisplayConfiguration(const Json& request, std::string_view result,
                                             int captureFlag) {
  // Throws when no stream is prepared, and a request without an epoch throws below; a missing
  // requestID is merely left out.
  const StreamInfo stream = screen_.stream().value();
  const ScreenChoices choices = screen_.choices();
  // requestEpoch repeats the viewer's own value, not the new one from resetStream. The long edge
  // ignores orientation: 1080 by 1920 gives 1920.
  Json answer = {
      {"ready", hostCapabilities(session_, neighbours_.permissions.facts(), stream, choices)},
      {"offer", screen_.video_description()},
      {"result", result},
      {"requestEpoch", request.at("epoch")},
      {"fixedVideo", stream.video.fixedVideo},
      {"appliedLongEdge", std::max(stream.pixelWidth, stream.pixelHeight)},
      {"appliedFPS", stream.video.fps},
      {"appliedBitrate", stream.video.targetBitrate}};
  if (choices.dpiPercent && (result == "matched" || result == "restored")) {
    answer["appliedDpiPercent"] = *choices.dpiPercent;
  }
  if (const auto requestID = json_uuid(request, "requestID")) answer["requestID"] = *requestID;
  neighbours_.channels.sendControl("windowsDisplayConfiguration", std::move(answer));

  // Input and capture move over after the answer is sent, so the description goes ahead of the new
  // frames.
  neighbours_.input.bindToNewEpoch(stream.display);
  screen_.startCapture(captureFlag);
}

}  // namespace pelmar
