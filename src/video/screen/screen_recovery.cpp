#include "video/screen/screen_recovery.h"

#include <format>

#include "base/error.h"
#include "base/session_id.h"
#include "base/trace.h"
#include "capture/desktop_source.h"

namespace pelmar {
namespace {

using Phase = ScreenStart::Phase;

constexpr Seconds kStartLimit{150};
constexpr Milliseconds kAttemptSpacing{2500};
constexpr int kAttemptsOnCaptureGpu = 2;
// A viewer restarts the screen at most twice a minute, and passes over an id that comes too soon.
constexpr Seconds kViewerRestartMemory{61};
constexpr Milliseconds kDisplayCheckInterval{500};

constexpr const char* kRebuildingNotice = "화면 전송을 다시 준비하고 있어요.";
constexpr const char* kFilesOnlyNotice = "화면 전송을 유지하지 못했어요. 파일 연결은 유지돼요.";

}  // namespace

ScreenRecovery::ScreenRecovery(const ScreenTerms& terms, ScreenHost& host, ScreenStream& stream,
                               ScreenStatus& status, std::shared_ptr<DisplayServices> displays)
    : terms_(terms),
      host_(host),
      stream_(stream),
      status_(status),
      displays_(displays),
      observer_(displays) {}

ScreenRecovery::~ScreenRecovery() {
  ignore_failure([&] { retireScreenStart(); });
}

void ScreenRecovery::handleScreenFailure(const std::string& reason) {
  if (survivesLock(reason)) return;
  const TimePoint now = host_.now();
  const ScreenFailure code = encoder_failure_text(reason);
  trace_event(ConnectionEvent::screenMediaFailure, static_cast<int>(code));

  const bool reachable = host_.onOwnDesktop() && !host_.flags().paused;
  if (code == ScreenFailure::capture && reachable &&
      (stream_.output().offSelectedDisplay || recoveryState_.isOpen(now))) {
    return followLostDisplay(now);
  }
  const bool hadFrames = stream_.source() && stream_.source()->frameDelivered();
  const bool stepsDown = reachable && stepsDownOnQualcomm(reason, code);
  const bool recover = stepsDown || (reachable && events_.admit(reason, now, hadFrames));
  stopAfterFailure(reason, code, recover,
                   /*keepDevice=*/hadFrames && (stepsDown || code == ScreenFailure::encoderSilent));
}

// A session that follows the desktop through a lock only has to capture afresh.
bool ScreenRecovery::survivesLock(const std::string& reason) {
  if (!terms_.followsLockedDesktop) return false;
  if (!host_.onOwnDesktop() && !host_.agentAvailable()) return true;
  if (reason != capture_text::kSecureDesktop) return false;
  if (host_.flags().paused) return true;
  try {
    host_.setScreenPaused(true);
    host_.setScreenPaused(false);
  } catch (const std::exception& error) {
    host_.endSession(error.what());
  }
  return true;
}

bool ScreenRecovery::stepsDownOnQualcomm(const std::string& reason, ScreenFailure code) {
  const GpuDevice* gpu = stream_.output().gpu.get();
  return gpu && gpu->vendorId() == kQualcommVendor && stream_.encoder() &&
         stream_.encoder()->gpuRouteFailed() && !screenStart_ && code != ScreenFailure::capture &&
         reason != capture_text::kDeviceReset && stream_.choice().stepDownOnQualcomm();
}

void ScreenRecovery::followLostDisplay(TimePoint now) {
  recoveryState_.open(now);
  stream_.output().selectCaptured(/*recoveryTarget=*/true);
  host_.stopScreenStream(/*restoreDisplay=*/false, /*releaseInBackground=*/true);
  stream_.output().closeVirtualDisplay();
  nextDisplayCheckAt_ = now;
  host_.sendFileStatus();
}

void ScreenRecovery::stopAfterFailure(const std::string& reason, ScreenFailure code, bool recover,
                                      bool keepDevice) {
  ScreenOutput& output = stream_.output();
  // Either leaves threads that may be stuck in the driver, and a display that may be gone.
  const bool driverTrouble = code == ScreenFailure::capture || code == ScreenFailure::encoderSilent;
  std::shared_ptr<GpuDevice> previousGpu = keepDevice ? output.gpu : nullptr;
  if (recover) output.selectCaptured(/*recoveryTarget=*/driverTrouble);
  host_.stopScreenStream(/*restoreDisplay=*/false, /*releaseInBackground=*/driverTrouble);

  const bool fitFailed =
      reason == capture_text::kNoFirstFrameAfterFit || reason == capture_text::kNoSurfaceAfterFit;
  if (fitFailed && host_.onOwnDesktop()) stream_.restoreDisplay();

  status_.lastScreenFailure = code;
  ScreenStart* start = recover ? beginScreenStart({}) : nullptr;
  if (start && start->attempts == 0) {
    start->previousGpu = std::move(previousGpu);
    start->output.probeVirtualOutput = reason == capture_text::kDeviceReset;
  }
  status_.notice = start ? kRebuildingNotice : kFilesOnlyNotice;
  host_.sendFileStatus();
}

void ScreenRecovery::beginStartup() {
  ScreenStart* start = beginScreenStart({});
  if (!start) return;
  start->startup = true;
  start->output.acceptSoleOutput = true;
}

ScreenStart* ScreenRecovery::beginScreenStart(std::wstring device) {
  if (screenStart_) return screenStart_.get();
  if (!ignore_failure([&] { screenStart_ = std::make_shared<ScreenStart>(); })) return nullptr;
  screenStart_->output = stream_.output().handOver(std::move(device));
  screenStart_->output.physicalDisplayRequired = !screenStart_->output.requestedDevice.empty();
  screenStart_->displays = displays_;
  screenStart_->fitDisplay = host_.controlAllowed();
  screenStart_->output.fitDisplay = screenStart_->fitDisplay;
  screenStart_->nextAttempt = host_.now();
  screenStart_->deadline = screenStart_->nextAttempt + kStartLimit;
  return screenStart_.get();
}

void ScreenRecovery::retireScreenStart() {
  if (!screenStart_) return;
  screenStart_->cancelled = true;
  screenStart_->captureLifetime->silence();
  release_on_com_thread(std::move(screenStart_));
}

void ScreenRecovery::abandon() {
  recoveryState_.clear();
  retireScreenStart();
}

void ScreenRecovery::giveUp() {
  abandon();
  status_ = {.notice = kFilesOnlyNotice, .lastScreenFailure = ScreenFailure::capture};
  host_.markScreenStopped();
  host_.sendFileStatus();
}

void ScreenRecovery::advanceScreenRecovery(TimePoint now) {
  if (!screenStart_) return;
  ScreenStart& start = *screenStart_;
  if (now >= start.deadline || !host_.onOwnDesktop() ||
      (start.fitDisplay && !host_.controlAllowed())) {
    return giveUp();
  }
  if (host_.flags().paused || !host_.isLive()) return;

  switch (start.phase.load()) {
    case Phase::awaitingAttempt:
      if (now < start.nextAttempt) return;
      start.nextAttempt = now + kAttemptSpacing;
      ++start.attempts;
      return run_display_recovery_task(screenStart_);
    case Phase::awaitingEncoder:
      return buildEncoder(start);
    case Phase::verified:
      return publish(start, now);
    case Phase::published:
      if (now >= start.holdUntil) renewOffer(start);
      return;
    case Phase::openingDisplay:
    case Phase::probing:
      return;
  }
}

void ScreenRecovery::buildEncoder(ScreenStart& start) {
  EncoderChoice& choice = stream_.choice();
  VideoConfig& config = stream_.config();
  const bool failedBefore = std::exchange(start.encoderFailed, false);
  if (failedBefore && start.startup) {
    if (choice.switchToAlternate()) {
      trace_stage(StartupStage::alternateEncoder);
    } else if (config.settingsFixed || config.isModest()) {
      start.degraded = true;
    } else if (!start.degraded) {
      config.makeModest();
      trace_stage(StartupStage::lowered);
    }
  }
  if (failedBefore && start.output.gpu->vendorId() == kQualcommVendor) {
    choice.noteStartFailureOnQualcomm();
  }
  // An adopted output belongs to an adapter that has no encoder.
  const bool software = start.output.adoptedOutput && terms_.alternateEncoderAllowed;
  if (software) choice.switchToAlternate();

  trace_stage(StartupStage::encoder);
  const bool separateAdapter =
      start.startup ? start.degraded : start.attempts > kAttemptsOnCaptureGpu;
  try {
    start.encoder = stream_.createVideoEncoder(start.output.gpu, *start.captureLifetime,
                                               {separateAdapter, software});
    probe_in_background(screenStart_, stream_.beginStream(*start.output.gpu),
                        terms_.sendPath == SendPath::realtime && !config.settingsFixed);
  } catch (const std::exception&) {
    start.phase = Phase::awaitingAttempt;
  }
}

void ScreenRecovery::publish(ScreenStart& start, TimePoint now) {
  start.phase = Phase::published;
  trace_event(ConnectionEvent::encoderReady);
  start.holdUntil = now;
  // At start-up the viewer may not be listening yet.
  if (start.startup) return;

  if (start.output.offSelectedDisplay != stream_.output().offSelectedDisplay ||
      !start.output.requestedDevice.empty()) {
    status_.lastScreenFailure = ScreenFailure::desktopChanged;
  }
  status_.screenRecoveryID = new_session_id();
  append_connection_trace_line(std::format("displayRecoveryFrameVerified attempts={} virtual={:d}",
                                           start.attempts, start.output.offSelectedDisplay));
  start.holdUntil = now + kViewerRestartMemory;
  if (viewerRestarts_.size() == 2) {
    start.holdUntil = std::max(start.holdUntil, viewerRestarts_.front() + kViewerRestartMemory);
  }
  host_.sendFileStatus();
}

void ScreenRecovery::noteViewerRestart(TimePoint now) {
  viewerRestarts_.push_back(now);
  if (viewerRestarts_.size() > 2) viewerRestarts_.pop_front();
}

void ScreenRecovery::renewOffer(ScreenStart& start) {
  if (start.startup && !(host_.isReady() && host_.signalingStable() && host_.videoChannel()))
    return;
  if (!sendBackIfBroken(start)) {
    start.holdUntil = TimePoint::max();
    status_.screenRecoveryID = new_session_id();
  }
  host_.sendFileStatus();
}

bool ScreenRecovery::sendBackIfBroken(ScreenStart& start) {
  if (!start.output.virtualDisplayIsBroken()) return false;
  start.phase = Phase::awaitingAttempt;
  status_.screenRecoveryID.clear();
  return true;
}

bool ScreenRecovery::allowsEnabling() {
  if (!screenStart_) return !recoveryState_.active();
  return screenStart_->phase == Phase::published && !sendBackIfBroken(*screenStart_) &&
         !status_.screenRecoveryID.empty();
}

void ScreenRecovery::provideScreen() {
  const bool resumes = recoveryState_.active();
  if (resumes) recoveryState_.countAttempt();
  if (auto start = std::exchange(screenStart_, nullptr)) {
    stream_.adopt(std::move(start->output), std::move(start->captureLifetime),
                  std::move(start->encoder));
    release_on_com_thread(std::move(start));
  } else {
    stream_.prepareScreen();
  }
  if (resumes) recoveryState_.markResumed(host_.now());
}

void ScreenRecovery::followDisplayChange(TimePoint now) {
  if (screenStart_) return;
  if (recoveryState_.hasExpired(now))
    return recoveryState_.active() ? giveUp() : recoveryState_.clear();
  if (!recoveryState_.isOpen(now) || !recoveryState_.active() ||
      !recoveryState_.hasAttemptsLeft() || now < nextDisplayCheckAt_ || host_.flags().paused ||
      !host_.isLive() || !host_.onOwnDesktop() || !host_.signalingStable()) {
    return;
  }
  nextDisplayCheckAt_ = now + kDisplayCheckInterval;
  ignore_failure([&] {
    const auto observation = observer_.observeDisplay(
        stream_.output().original, host_.streamGeneration(), LookKind{.following = true});
    if (observation) actOn(*observation, now);
  });
}

void ScreenRecovery::actOn(const DisplayObservation& observation, TimePoint now) {
  const std::wstring& device = observation.found.deviceName;
  DisplayIdentity& original = stream_.output().original;
  if (original.deviceName.empty() && original.monitorPath.empty()) original = observation.found;

  const bool unsettled =
      observation.virtualDisplayPresent || observation.monitorAttachedWithoutDisplay;
  switch (recoveryState_.observe({device, unsettled}, now)) {
    case ScreenRecoveryState::Verdict::wait:
      break;
    case ScreenRecoveryState::Verdict::startOnDisplay:
      beginScreenStart(device);
      break;
    case ScreenRecoveryState::Verdict::startWithoutDisplay:
      recoveryState_.clear();
      beginScreenStart({});
      host_.markScreenStopped();
      host_.sendFileStatus();
      break;
  }
}

std::optional<DisplayObservation> ScreenRecovery::observeOriginal() {
  return observer_.observeDisplay(stream_.output().original, host_.streamGeneration(), LookKind{});
}

std::optional<DisplayObservation> ScreenRecovery::observeSelected() {
  const ScreenOutput& output = stream_.output();
  return observer_.observeDisplay(output.original, host_.streamGeneration(),
                                  LookKind{.withMode = true}, output.rememberedFit);
}

}  // namespace pelmar
