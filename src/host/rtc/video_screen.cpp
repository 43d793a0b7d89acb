#include "host/video_screen.h"

#include <format>

#include "api/video_codecs/video_encoder_factory.h"
#include "base/process.h"
#include "base/trace.h"
#include "capture/capture_policy.h"
#include "capture/desktop_source.h"
#include "display/monitor_curtain.h"
#include "display/monitors.h"
#include "host/rtc/display_fit_requests.h"
#include "host/screen_control.h"
#include "host/system_displays.h"
#include "video/screen_session.h"

namespace pelmar {
namespace {

ScreenTerms terms_of(const SessionFeatures& features) {
  const VideoConfiguration& video = features.initialVideo;
  return {.sessionID = features.sessionID,
          .peerNumber = features.peerNumber,
          .streamVideo = features.dataChannelVideo,
          .sendPath = features.s2             ? SendPath::s2
                      : features.realtimeHEVC ? SendPath::realtime
                                              : SendPath::reliable,
          .adaptive = features.realtimeSettings,
          .keyGrace = features.realtimeKeyframeDeadline,
          .sessionModes = features.sessionModes,
          .followsLockedDesktop = features.followsLockedDesktop,
          .configurationVersion = features.configurationLevel,
          .longEdgeChoice = features.automaticVideoSettings,
          .statistics = features.statistics,
          .chroma444Wanted = features.chroma444,
          .hdrPQAccepted = features.hdrPQ,
          .alternateEncoderAllowed = features.h264Fallback,
          .alternateEncoderPreferred = features.preferH264,
          .initial = {{video.targetLongEdge, video.fps, video.targetBitrate},
                      video.automaticMaxLongEdge,
                      video.automaticVideo,
                      video.fixedVideo}};
}

CapturedDisplay captured_display(const GpuDevice& gpu) {
  const DXGI_OUTPUT_DESC output = gpu.outputDesc();
  CapturedDisplay display{output.DeviceName, display_id(output.DeviceName),
                          output.DesktopCoordinates, output.Monitor};
  if (gpu.identity().targets.empty()) return display;
  display.checkIdentity = [device = display.deviceName, known = gpu.identity()] {
    bool denied = false;
    const DisplaySourceTargets found = display_source_targets(device, &denied);
    // Windows hides the configuration while the session is locked or on a secure desktop, where
    // the agent injects: the display is taken to be the one it was.
    if (denied) return DisplayIdentityCheck::same;
    if (found.targets.empty()) return DisplayIdentityCheck::unreadable;
    return found == known ? DisplayIdentityCheck::same : DisplayIdentityCheck::changed;
  };
  return display;
}

// The peer's session, as the screen sees it.
class SessionAsHost final : public ScreenHost {
 public:
  SessionAsHost(ScreenControl& control, std::function<void()> prepareCurtain)
      : control_(control),
        session_(control.session()),
        neighbours_(control.neighbours()),
        prepareCurtain_(std::move(prepareCurtain)) {}

  TimePoint now() const override { return session_.system.now(); }
  ScreenFlags flags() const override {
    const ScreenState& screen = session_.screen;
    return {screen.enabled, screen.streaming, screen.paused, session_.life.isOver()};
  }
  std::uint64_t streamGeneration() const override { return session_.screen.generation; }
  void post(std::function<void()> task, Microseconds delay) override {
    neighbours_.tasks->post(std::move(task), delay);
  }
  void screenFailed(const std::string& text) override { control_.screenFailed(text); }
  std::function<void(std::string)> screenFailureReporter() const {
    return control_.screenFailureReporter();
  }

  std::string epoch() const override { return session_.screen.epoch; }
  std::string trackID() const override { return session_.screen.videoTrackID; }
  bool announced() const override { return session_.life.readyAnnounced(); }
  bool isLive() const override { return session_.life.isLive(); }
  bool isReady() const override { return session_.life.ready(); }
  std::optional<TimePoint> connectedAt() const override { return session_.life.firstConnectedAt(); }
  bool signalingStable() const override { return neighbours_.link.canRestartIce(); }
  bool onOwnDesktop() const override { return session_.system.onOwnDesktop(); }
  bool agentAvailable() const override { return session_.system.agentAvailable(); }
  bool controlAllowed() const override { return session_.allowed.control; }
  bool viewerInactive() const override { return session_.viewer.pauseRequested(); }
  DataLink* videoChannel() const override {
    return openChannel(session_.features.realtimeHEVC ? ChannelKind::realtimeVideo
                                                      : ChannelKind::reliableVideo);
  }

  DataLink* s2Channel() const override { return openChannel(ChannelKind::s2Video); }
  void requestSelectedRoute(std::function<void(std::string)> onRoute) override {
    neighbours_.link.requestSelectedRoute(std::move(onRoute));
  }

  void sendControl(std::string_view kind, Json payload) override {
    neighbours_.channels.sendControl(kind, std::move(payload));
  }
  void sendControlIfIdle(std::string_view kind, Json payload) override {
    DataLink* channel = openChannel(ChannelKind::control);
    if (!channel || channel->bufferedBytes() > 0) return;
    channel->sendText(dump_json(channel_message(kind, std::move(payload))));
  }
  bool controlIdle() const override {
    const DataLink* channel = openChannel(ChannelKind::control);
    return channel && channel->bufferedBytes() == 0;
  }
  void sendFileStatus() override { neighbours_.permissions.sendFileStatus(); }
  void resendFileStatus() override { neighbours_.permissions.resendFileStatus(); }
  void sendDisplayConfiguration(const Json& request, std::string_view result,
                                bool afterDisplayFit) override {
    control_.sendDisplayConfiguration(request, result, afterDisplayFit ? 1 : 0);
  }

  void renewStreamIdentity() override { control_.resetStream(); }
  void suspendInput() override { neighbours_.input.suspend(); }
  void setScreenPaused(bool pause) override { control_.setScreenPaused(pause); }
  void stopScreenStream(bool restoreDisplay, bool releaseInBackground) override {
    control_.stopScreenStream(restoreDisplay, releaseInBackground);
  }
  void enableScreen() override {
    // A screen that is prepared again, or taken over from a rebuild, gets a curtain of its own.
    prepareCurtain_();
    control_.enableScreen();
    neighbours_.link.offer(/*iceRestart=*/false);
  }
  void markScreenStopped() override { neighbours_.limits.markPresent(now()); }
  void endSession(const std::string& reason) override { neighbours_.life.endSession(reason); }

 private:
  DataLink* openChannel(ChannelKind kind) const {
    return neighbours_.channels.isOpen(kind) ? neighbours_.channels.find(kind) : nullptr;
  }

  ScreenControl& control_;
  const SessionView& session_;
  const ScreenControl::Neighbours& neighbours_;
  const std::function<void()> prepareCurtain_;
};

// The screen, as the peer's session sees it.
class VideoScreen final : public ScreenSource {
 public:
  explicit VideoScreen(std::shared_ptr<DisplayServices> displays)
      : displays_(std::move(displays)) {}

  void attach(ScreenControl& control) override {
    terms_ = terms_of(control.session().features);
    screen_ = std::make_unique<ScreenSession>(
        terms_, host_.emplace(control, [this] { prepareCurtain(); }), displays_);
    fits_.emplace(terms_, *host_, *screen_, *displays_, control.windowFollowUp());
  }

  bool lacksPhysicalDisplay() override {
    return physical_display_state() != PhysicalDisplayState::attached;
  }
  void beginScreenStart() override { screen_->recovery().beginStartup(); }
  void prepareScreen() override {
    video().prepareScreen();
    prepareCurtain();
  }
  bool deviceLost() const override { return output().gpu && output().gpu->lost(); }
  void keepRecoveryTarget() override { output().selectCaptured(/*recoveryTarget=*/true); }
  std::unique_ptr<webrtc::VideoEncoderFactory> makeEncoderFactory() override {
    return video().makeEncoderFactory(host_->screenFailureReporter());
  }
  webrtc::VideoTrackSourceInterface* trackSource() override { return video().source(); }
  void startStream() override {
    output().selectedDisplay.reset();
    video().startCapture(/*afterDisplayFit=*/false);
    // The curtain of a screen that was stopped or rebuilt goes up again as it was.
    if (curtainWanted_ && curtain_ && curtainAvailable_) curtain_->request(true);
  }
  void startCapture(int flag) override { video().startCapture(flag != 0); }

  std::optional<StreamInfo> stream() const override;
  ScreenChoices choices() override;
  ScreenProgress progress() const override;
  Json video_description() const override { return video().video_description(); }
  CursorMode cursorMode() const override {
    const DesktopSource* source = video().source();
    return source ? static_cast<CursorMode>(source->pointerState()) : CursorMode::unknown;
  }
  bool frameDelivered() const override {
    return video().source() && video().source()->frameDelivered();
  }

  void pumpVideo() override { sender().pumpVideo(); }
  void sendStatistics() override { sender().sendStatistics(); }
  void setPaused(bool paused) override {
    // A pause does not use up the time a request waits for the display to settle.
    const TimePoint now = host_->now();
    if (paused) {
      pausedAt_ = now;
    } else {
      screen_->deferred().discountPause(pausedAt_, now);
    }
    video().setPaused(paused);
  }
  void noteInteractiveInput() override {
    if (video().source()) video().source()->countInput();
  }
  void traceSlowTask(std::string_view name, Microseconds length) noexcept override {
    sender().trace({.event = "slowSignaling", .reason = name, .work = length});
  }

  void handleRequest(ScreenRequest request, const Json& payload) override {
    if (request == ScreenRequest::screenSharing) screen_->sharing().handleScreenSharing(payload);
    if (request == ScreenRequest::configure) screen_->configurator().configureVideo(payload);
    if (request == ScreenRequest::displayFit) fits_->changeDisplay(payload);
    if (request == ScreenRequest::s2Control) sender().handleS2Control(payload);
    if (request == ScreenRequest::comparisonPreflight) {
      screen_->comparison().queryVideoSettings(payload);
    }
    if (request == ScreenRequest::comparison) screen_->comparison().runVideoComparison(payload);
  }
  void handleRealtimeFeedback(ByteSpan message) override {
    sender().handleRealtimeFeedback(message);
  }
  void handleAutomaticFeedback(const AutomaticFeedback& feedback) override {
    sender().handleAutomaticFeedback({.sequence = feedback.sequence,
                                      .decodeTime = feedback.decodeTime,
                                      .period = feedback.period,
                                      .arrivedAt = feedback.arrivedAt,
                                      .videoBytes = feedback.videoBytes});
  }
  void requestKeyFrame(const std::string& offerID) override {
    if (offerID != sender().offerID()) return;
    sender().trace({.event = "viewerRequest", .reason = "signaling"});
    sender().requestKeyFrame("signaling");
  }
  void finishComparisonRun(std::string_view reason) override {
    screen_->comparison().finishComparisonRun(reason);
  }
  void cancelConfiguration(const std::string& requestID, const std::string& epoch) override {
    screen_->configurator().cancelConfiguration(requestID, epoch);
  }

  void handleScreenFailure(const std::string& text) override {
    screen_->recovery().handleScreenFailure(text);
  }
  void observeSelectedDisplay() override {
    const auto observation = screen_->recovery().observeSelected();
    if (!observation || observation->found.deviceName.empty()) return;
    // A look that began before the viewer's last fit describes the display as it was.
    const auto& remembered = output().rememberedFit;
    if (observation->fitWord == (remembered ? remembered->uiScale : std::string()))
      output().original = observation->found;
  }
  std::optional<bool> observeOriginalDisplay() override {
    const auto observation = screen_->recovery().observeOriginal();
    return observation ? std::optional(!observation->found.deviceName.empty()) : std::nullopt;
  }
  void advanceScreenRecovery(TimePoint now) override {
    screen_->recovery().advanceScreenRecovery(now);
  }
  void followDisplayChange(TimePoint now) override { screen_->recovery().followDisplayChange(now); }
  void clearNotice() override { screen_->clearNotice(); }

  CurtainState curtain() const override { return {curtainAvailable_, curtainActive_}; }
  void requestCurtain(bool on) override {
    // Off holds even while no curtain exists, so that a screen turned on again stays uncovered.
    if (!on) curtainWanted_ = false;
    if (!curtain_) return;
    curtainWanted_ = on;
    curtain_->request(on);
  }
  void sendCurtainStatus(const std::string& notice) override {
    Json status = {{"sessionID", terms_.sessionID}, {"active", curtainActive_.load()}};
    if (!notice.empty()) status["notice"] = notice;
    // Through the channel's queue: a viewer must never be left believing the screens covered.
    host_->sendControl("curtainStatus", std::move(status));
  }
  void dropCurtain() override {
    curtain_.reset();
    curtainAvailable_ = false;
    curtainActive_ = false;
  }

  void retireScreenStart() override { screen_->recovery().retireScreenStart(); }
  void stopStream(bool restoreDisplay, bool releaseInBackground) override {
    screen_->stopStream(restoreDisplay, releaseInBackground);
  }
  void stopCapture() override { video().stopCapture(); }
  void stopEncoder() override { video().stopEncoder(); }
  DisplayRestore restoreDisplay() override {
    const ModeRestore result = video().restoreDisplay();
    if (result == ModeRestore::restored) return DisplayRestore::restored;
    return result == ModeRestore::failed ? DisplayRestore::failed : DisplayRestore::unavailable;
  }

 private:
  void prepareCurtain() {
    curtainAvailable_ = false;
    // Nobody sits at the logon screen's PC to be hidden from.
    if (machine_mode()) return;
    try {
      curtain_.reset();
      curtain_ = MonitorCurtain::create([this](bool active, std::string notice) {
        host_->post(
            [this, active, notice = std::move(notice)] {
              if (!host_->isLive()) return;
              // Lifted at the PC, by a desktop switch or by a failure: it stays down.
              if (!active) curtainWanted_ = false;
              curtainActive_ = active;
              sendCurtainStatus(notice);
            },
            Microseconds{});
      });
      curtainAvailable_ = curtain_->available();
    } catch (const std::exception&) {
      curtain_.reset();
    }
  }

  ScreenStream& video() const { return screen_->stream(); }
  ScreenOutput& output() const { return video().output(); }
  VideoSender& sender() const { return video().sender(); }

  const std::shared_ptr<DisplayServices> displays_;
  std::optional<SessionAsHost> host_;
  std::unique_ptr<ScreenSession> screen_;
  ScreenTerms terms_;
  std::optional<DisplayFitRequests> fits_;
  TimePoint pausedAt_{};
  std::unique_ptr<MonitorCurtain> curtain_;
  std::atomic<bool> curtainAvailable_ = false;
  std::atomic<bool> curtainActive_ = false;
  // Peer thread: the viewer, the PC's user or the preference has the curtain on.
  bool curtainWanted_ = false;
};

std::optional<StreamInfo> VideoScreen::stream() const {
  const GpuDevice* gpu = output().gpu.get();
  if (!gpu || !video().source()) return std::nullopt;
  const PixelSize size = video().encodeSize();
  const VideoConfig& config = video().config();
  return StreamInfo{.display = captured_display(*gpu),
                    .pixelWidth = size.width,
                    .pixelHeight = size.height,
                    .video = {.targetLongEdge = config.settings.longEdge,
                              .automaticMaxLongEdge = config.automaticMaxLongEdge,
                              .fps = config.settings.fps,
                              .targetBitrate = config.settings.bitrate,
                              .automaticVideo = config.automaticRate,
                              .fixedVideo = config.settingsFixed},
                    .adapterName = gpu->adapterName(),
                    .adapterVendor = gpu->vendorId(),
                    .adaptiveBitrate = sender().adaptiveBitrate(),
                    .sample = sender().lastSample(),
                    .sampledAt = sender().lastSampledAt()};
}

ScreenChoices VideoScreen::choices() {
  ScreenChoices choices{.hasStreamEncoder = video().encoder() != nullptr};
  for (const DXGI_OUTPUT_DESC& found : enumerate_desktop_outputs()) {
    const RECT& rect = found.DesktopCoordinates;
    choices.outputs.push_back({display_id(found.DeviceName), width_of(rect), height_of(rect)});
  }
  if (choices.hasStreamEncoder)
    choices.advancedSettings = screen_->configurator().advancedSettings();
  const ScreenOutput& captured = output();
  // The virtual display that stands in for a monitor is fitted only while its service runs.
  choices.fitUnavailable = captured.capturesHeadless() && !displays_->serviceRunning();
  if (DisplayModeLease* lease = mode_lease_of(captured.lease.get())) {
    const CapturePolicyReason reason = capture_policy_reason(captured.lease->raster());
    if (reason != CapturePolicyReason::none) {
      append_connection_trace_line(
          std::format("displayFitGuard reason={} action=preserve", capture_policy_word(reason)));
    }
    choices.scalable = reason == CapturePolicyReason::none && lease->scaleAvailable();
    if (const auto status = lease->validStatus("")) choices.dpiPercent = status->dpiPercent;
  }
  return choices;
}

ScreenProgress VideoScreen::progress() const {
  const ScreenStatus& status = screen_->status();
  ScreenProgress progress{.preparing = screen_->recovery().isPreparing(),
                          .recoveryCapture = output().offSelectedDisplay,
                          .holdsDisplayLease = output().lease != nullptr,
                          .automaticVideo = video().config().automaticRate,
                          .comparisonStartedAt = screen_->comparison().startedAt(),
                          .comparisonActive = screen_->comparison().active(),
                          .notice = status.notice,
                          .recoveryID = status.screenRecoveryID};
  if (status.lastScreenFailure) progress.failureCode = static_cast<int>(*status.lastScreenFailure);
  return progress;
}

}  // namespace

std::unique_ptr<ScreenSource> make_video_screen(std::shared_ptr<DisplayServices> displays) {
  return std::make_unique<VideoScreen>(std::move(displays));
}

}  // namespace pelmar
