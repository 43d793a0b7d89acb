/*
 * Runs one viewer's session on top of an established PeerLink. Link events and channel messages
 * come in through callbacks wrapped in life_.guard and are routed by channel kind to files,
 * screen, clipboard or the control dispatcher. A repeated preferences pass does the work that
 * depends on time: rights, stalls, recovery, limits and the published status. The parts share the
 * state that view_ bundles, and closing runs from beginClosing through stopServices to
 * releaseChannels.
 */
#include "host/peer_session.h"

#include "base/error.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxClipboardMessageBytes = 100'000;
constexpr std::size_t kMaxControlMessageBytes = 16'384;
constexpr Seconds kLongestComparisonRun{120};

}  // namespace

// Members are built in the order of their declaration, and later ones take earlier ones: view_
// needs the state before it, and screenControl_ needs channels_, input_ and permissions_.
// Reordering them in the header would hand out objects that are not built yet.
PeerSession::PeerSession(const PeerSettings& settings, PeerServices& services, PeerLink& link,
                         std::shared_ptr<TaskQueue> tasks)
    : services_(services),
      link_(link),
      failureReporter_(settings.reportFailure),
      features_(negotiate_features(settings)),
      life_([this](const std::string& reason) { onEnded(reason); }),
      view_{*services.system, features_, life_, screen_, allowed_, activity_},
      channels_(*services.system, life_),
      microphones_(view_, life_, *services.sound),
      input_(view_, services, channels_, tasks, settings.signedButtons),
      permissions_(view_, allowed_, settings.providePreferences, services, link, channels_, input_),
      screenControl_(view_, screen_, services,
                     {life_, limits_, link, channels_, input_, permissions_, tasks}),
      dispatcher_(view_, activity_, services, screenControl_) {
  services.screen->attach(screenControl_);
  services.sound->attach(view_, channels_);
  services.files->attach(view_, channels_, permissions_.intake(), tasks);
  record_connection_event(HistoryKind::hostSessionStarted, {session_key(features_.sessionID)});
}

void PeerSession::openChannels() {
  for (const ChannelPlan& plan : channel_plans(features_)) {
    const ChannelKind kind = plan.kind;
    DataLink& link = channels_.add(kind, link_.openChannel(plan));
    link.listen({
        .stateChanged = [this, kind,
                         &link] { life_.guard([&] { onChannelState(kind, link.state()); }); },
        .received = [this,
                     kind](ByteSpan bytes) { life_.guard([&] { onChannelMessage(kind, bytes); }); },
        .bufferedAmountChanged = [this, kind] { life_.guard([&] { pump(kind); }); },
    });
  }
  permissions_.startServices();
}

void PeerSession::connectionUp() {
  // Read first, because markConnected changes the state that it asks about.
  const bool wasInterrupted = life_.interrupted();
  life_.markConnected(view_.system.now());
  if (wasInterrupted) {
    channels_.resume();
    // A viewer that asked for a pause stays paused after the connection returns.
    screenControl_.setScreenPaused(activity_.pauseRequested());
  }
  screenControl_.announceReady();
}

void PeerSession::connectionDown() {
  // Before the first connection, superviseFirstAttempt is in charge. A repeated report must not
  // restart the clock of an interruption that is already running.
  if (!life_.connectedOnce() || life_.interrupted()) return;
  life_.markInterrupted();
  limits_.markInterrupted(view_.system.now());
  channels_.suspend();
  screenControl_.setScreenPaused(true);
}

void PeerSession::onEnded(const std::string& reason) {
  link_.reportCandidateCounts();
  trace_event(ConnectionEvent::peerFailed, end_reason_code(reason));
  input_.disableGamepad();
  failureReporter_(reason);
}

void PeerSession::onChannelState(ChannelKind kind, DataLink::State state) {
  if (state == DataLink::State::open && kind != ChannelKind::pointer)
    screenControl_.announceReady();
  pump(kind);
  if (state != DataLink::State::closed) return;

  // Losing one of these channels costs only its service. A lost video channel is a screen failure
  // where session modes were negotiated; otherwise it ends the session, as a lost control or
  // pointer channel does.
  if (kind == ChannelKind::clipboard || kind == ChannelKind::media || kind == ChannelKind::files) {
    permissions_.intake().markUnavailable(kind);
  } else if (is_video(kind) && features_.sessionModes) {
    screenControl_.screenFailed("Video channel closed");
  } else {
    life_.endSession("Control channel closed");
  }
}

void PeerSession::onChannelMessage(ChannelKind kind, ByteSpan bytes) {
  if (kind == ChannelKind::files) {
    services_.files->handle_files_message(bytes);
  } else if (kind == ChannelKind::media) {
    services_.files->handle_media_library_message(bytes);
  } else if (!is_video(kind)) {
    onJsonMessage(kind, bytes);
  } else if (features_.realtimeHEVC) {
    services_.screen->handleRealtimeFeedback(bytes);
  } else {
    life_.endSession("Unexpected inbound HEVC data");
  }
}

void PeerSession::onJsonMessage(ChannelKind kind, ByteSpan bytes) {
  const std::size_t limit =
      kind == ChannelKind::clipboard ? kMaxClipboardMessageBytes : kMaxControlMessageBytes;
  // 16,385 bytes on the pointer channel end the session here. On the clipboard channel they are
  // within the limit and go on to the parser.
  if (bytes.size() > limit) return life_.endSession("Invalid control packet size");
  // An exception from the parser or from a handler makes this false and ends the session. A
  // clipboard message of another shape throws nothing here and is just dropped.
  const bool handled = ignore_failure([&] {
    const Json message = parse_json(text_of(bytes), limit);
    if (kind != ChannelKind::clipboard) {
      dispatcher_.handleControl(message,
                                kind == ChannelKind::pointer ? Lane::fast : Lane::reliable);
    } else if (message.size() == 1 &&
               (message.contains("clipboardRequest") || message.contains("clipboardText"))) {
      services_.files->handleClipboard(message);
    }
  });
  if (!handled) life_.endSession("Invalid control packet");
}

void PeerSession::pump(ChannelKind kind) {
  if (is_video(kind)) services_.screen->pumpVideo();
  if (kind == ChannelKind::media) services_.files->flushMedia();
  if (kind == ChannelKind::files) services_.files->flushFiles();
}

void PeerSession::runPreferencesPass() {
  microphones_.tick();
  // While the screen is withheld, the connection's deadlines are not checked, so they cannot end
  // the session. The microphone has been ticked already, because its right is lost at once.
  if (screen_.withheld) return channels_.checkStall();

  ScreenSource& screen = *services_.screen;
  const auto comparisonStartedAt = screen.progress().comparisonStartedAt;
  // A run without a start time is not ended here, however long it lasts.
  if (comparisonStartedAt && view_.system.now() - *comparisonStartedAt >= kLongestComparisonRun) {
    screen.finishComparisonRun("timeout");
  }
  permissions_.sendPermissions(false);
  permissions_.applyRemoteAudio();
  checkRecovery();
  channels_.checkStall();
  screen.pumpVideo();
  services_.files->flushMedia();
  services_.files->flushFiles();
  // Statistics that fail must not keep the status below from being published.
  ignore_failure([&] { screen.sendStatistics(); });
  publishStatus();
  permissions_.sendFileStatus();
}

void PeerSession::checkRecovery() {
  const SlowTaskTrace trace(*services_.screen, "sessionMaintenance");
  if (!life_.isLive()) return;
  const TimePoint now = view_.system.now();
  link_.publishMappedCandidates();
  screenControl_.supervise(now);
  if (life_.connectedOnce()) {
    checkLimits(now);
  } else {
    link_.superviseFirstAttempt(now);
  }
}

void PeerSession::checkLimits(TimePoint now) {
  if (activity_.graceEnded(now)) return life_.endSession("Viewer background grace ended");
  // With no video to acknowledge, only its heartbeat shows that a file viewer is still there.
  if (features_.sessionModes && life_.readyAnnounced() && !screen_.enabled && !screen_.paused &&
      !services_.screen->progress().preparing && limits_.presenceExpired(now)) {
    return life_.endSession("File viewer presence expired");
  }
  // While the viewer has asked for a pause, only the grace period above limits an interruption; no
  // restart is offered.
  if (!life_.interrupted() || activity_.pauseRequested()) return;

  if (limits_.restartIsDue(now) && link_.canRestartIce()) {
    // Marked before the offer, so that the next pass does not count the same restart as still due.
    limits_.markRestarted(now);
    trace_event(ConnectionEvent::establishedIceRestart);
    link_.offer(/*iceRestart=*/true);
  }
  if (limits_.reconnectionExpired(now)) life_.endSession("Windows connection ended");
}

void PeerSession::setCurtain(bool on) {
  if (life_.isLive() && life_.readyAnnounced()) services_.screen->requestCurtain(on);
}

void PeerSession::publishStatus() {
  if (!life_.isLive()) return;
  // Built before the lock is taken, so a reader on another thread waits only for the move.
  Json document = status_document(view_, permissions_.facts(), services_.screen->stream());
  const std::scoped_lock lock(statusMutex_);
  statusDocument_ = std::move(document);
}

Json PeerSession::statusDocument() const {
  const std::scoped_lock lock(statusMutex_);
  return statusDocument_;
}

void PeerSession::beginClosing() {
  life_.beginClosing();
  services_.screen->retireScreenStart();
}

void PeerSession::stopServices() {
  // A step that fails must not keep the user's display from being restored.
  const auto stage = [](int number, auto... steps) {
    trace_event(ConnectionEvent::peerShutdownStage, number);
    (ignore_failure(steps), ...);
  };
  ScreenSource& screen = *services_.screen;
  allowed_.clipboard = false;
  stage(
      2, [&] { input_.textFocus().stop(); }, [&] { screen.dropCurtain(); },
      [&] { services_.files->stop(); }, [&] { screen.stopCapture(); });
  stage(3, [&] { screen.stopEncoder(); });
  stage(4, [&] { screenControl_.restoreDisplay(); });
}

void PeerSession::releaseChannels() {
  // Input was built on channels_, so it stops before the channels go.
  input_.stop();
  microphones_.clear();
  channels_.clear();
}

}  // namespace pelmar
