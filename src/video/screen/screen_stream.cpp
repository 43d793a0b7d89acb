/*
 * Builds, runs and takes down the chain from a display's device through the desktop source and the
 * encoder to the sender. The order matters: a device is opened or taken over, a source and an
 * encoder are made for it, the encoder starts under a new stream identity, and then the capture
 * starts. Frames pass from the capture's callback to the encoder, whose finished units go to the
 * sender. Callbacks that touch the stream are wrapped by the current `CaptureLifetime`, which is
 * silenced or ended before the parts are let go.
 */
#include "video/screen/screen_stream.h"

#include <thread>

#include "api/video_codecs/video_encoder_factory.h"
#include "base/check.h"
#include "base/scope_exit.h"
#include "base/trace.h"
#include "capture/desktop_source.h"
#include "display/monitors.h"
#include "video/encode/track_encoder.h"

namespace pelmar {
namespace {

// The capture rate for a session with a video track, where the frame rate in the settings is not
// used for the capture.
constexpr int kTrackFps = 60;
constexpr char kNoAdaptiveBitrate[] =
    "This hardware encoder does not support adaptive bitrate. Select the default mode.";

// Carries the three owners together, so that the cleanup needs nothing from the stream and can
// outlast it on another thread.
struct CaptureHandOff {
  webrtc::scoped_refptr<DesktopSource> source;
  std::unique_ptr<PelmarStreamEncoder> encoder;
  std::shared_ptr<CaptureLifetime> lifetime;
};

// The capture's thread uses the encoder, so it stops first.
void run_capture_cleanup(CaptureHandOff capture) {
  const ComApartment apartment;
  if (capture.source) capture.source->Stop();
  if (capture.encoder) capture.encoder->stop();
  // Cleared by hand because a parameter is destroyed after the function's locals. Left to the end
  // of the call, these objects would go after `apartment`.
  capture.source = nullptr;
  capture.encoder.reset();
  // Goes last, after the source and the encoder whose callbacks it guards.
  capture.lifetime.reset();
}

// The mode may have changed since the device was made.
void update_geometry(GpuDevice& gpu) {
  DXGI_OUTPUT_DESC current{};
  check_hr(gpu.output()->GetDesc(&current), "Updated display geometry");
  const RECT known = gpu.outputDesc().DesktopCoordinates;
  // Compares the output's present rectangle with the one the device recorded. A change from
  // 1920x1080 to 2560x1440 refreshes the record, while an equal rectangle leaves it as it is.
  if (!EqualRect(&current.DesktopCoordinates, &known)) gpu.refreshOutput();
}

}  // namespace

// Gives the size that the device last recorded, not a fresh query. `resetVideoStream` brings the
// record up to date before it uses this.
PixelSize desktop_size(const GpuDevice& gpu) {
  const RECT desktop = gpu.outputDesc().DesktopCoordinates;
  return {width_of(desktop), height_of(desktop)};
}

// The terms, the host and the displays are held by reference and must outlive the stream. The
// sender receives `*this` before the output, the encoder and the source below it are constructed,
// so its constructor must not call back.
ScreenStream::ScreenStream(const ScreenTerms& terms, ScreenHost& host, DisplayServices& displays)
    : terms_(terms),
      host_(host),
      displays_(displays),
      config_(terms.initial),
      choice_(terms),
      sender_(terms, config_, host, *this) {}

ScreenStream::~ScreenStream() {
  // Silenced first, so that the callbacks are already cut off while the capture is being stopped.
  if (captureLifetime_) captureLifetime_->silence();
  stopCapture();
}

void ScreenStream::prepareScreen() {
  // Each screen gets a lifetime of its own, which lets a late callback be told apart from those of
  // the screen that replaced it.
  captureLifetime_ = std::make_shared<CaptureLifetime>();
  output_ = output_.handOver({});
  // The viewer's fit goes along to a virtual display while the viewer may fit displays.
  output_.fitDisplay = host_.controlAllowed();
  output_.open(displays_, /*cancelled=*/false);
  makeSource();
  // With a video track WebRTC gets its encoders from the factory, so none is started here.
  if (!terms_.streamVideo) return;

  trace_stage(StartupStage::encoder);
  try {
    startEncoder({});
  } catch (const VideoEncoderStartError& error) {
    // Throws when there is nothing left to try, so the event below is reached only with a started
    // encoder.
    retreatAfter(error);
  }
  trace_event(ConnectionEvent::encoderReady);
}

void ScreenStream::startEncoder(EncoderWish wish) {
  // The new encoder is made before the assignment destroys the old one, so for a moment both
  // exist.
  streamEncoder_ = createVideoEncoder(output_.gpu, *captureLifetime_, wish);
  resetVideoStream();
}

// To H.264, and then off the capture's GPU. A viewer that takes only HEVC gets a smaller picture.
void ScreenStream::retreatAfter(const VideoEncoderStartError& error) {
  // A lost device is no fault of the codec or the picture size, so it ends the attempt here
  // instead of costing the viewer either of them.
  requireDevice();
  // Holds copies from before the retreat. Whichever path below throws, the settings and the codec
  // go back to what they were; only a start that succeeds keeps the change.
  ScopeExit undo([this, config = config_, choice = choice_] {
    config_ = config;
    choice_ = choice;
  });
  if (choice_.switchToAlternate()) {
    trace_stage(StartupStage::alternateEncoder);
    try {
      startEncoder({});
    } catch (const VideoEncoderStartError&) {
      requireDevice();
      // The third try: the first codec and the alternate one have both failed on the capture's
      // GPU, which is still there.
      startEncoder({.separateAdapter = true});
    }
  } else {
    // Fixed settings may not be lowered, and a picture that is already modest cannot be, so the
    // first error stands.
    if (config_.settingsFixed || config_.isModest()) throw error;
    trace_stage(StartupStage::lowered);
    config_.makeModest();
    // The codec stays the same, so the existing encoder is started again with the smaller size
    // instead of being replaced.
    resetVideoStream();
  }
  undo.dismiss();
}

void ScreenStream::requireDevice() const {
  require(!output_.gpu->lost(), capture_text::kDeviceReset);
}

// The encoder's callbacks were guarded by this same lifetime, so the two have to arrive together.
// The source is made last because it reads the new output; the capture itself still waits for
// `startCapture`.
void ScreenStream::adopt(ScreenOutput output, std::shared_ptr<CaptureLifetime> lifetime,
                         std::unique_ptr<PelmarStreamEncoder> encoder) {
  output_ = std::move(output);
  captureLifetime_ = std::move(lifetime);
  streamEncoder_ = std::move(encoder);
  makeSource();
}

void ScreenStream::installDevice(std::shared_ptr<GpuDevice> gpu, bool preferGraphicsCapture) {
  // An earlier preference survives only on the same device: moving to another one with the default
  // argument clears it. This has to be worked out before `gpu` is moved from.
  output_.preferGraphicsCapture =
      preferGraphicsCapture || (output_.preferGraphicsCapture && gpu == output_.gpu);
  output_.gpu = std::move(gpu);
  makeSource();
  // Not started yet, so `resetVideoStream` has to run before frames can be encoded.
  streamEncoder_ = createVideoEncoder(output_.gpu, *captureLifetime_, {});
}

void ScreenStream::makeSource() {
  desktopSource_ =
      make_desktop_source(output_.gpu, {.preferGraphicsCapture = output_.preferGraphicsCapture,
                                        .virtualDisplayFallback = terms_.sessionModes,
                                        .secureDesktop = displays_.secureDesktop()});
}

std::unique_ptr<PelmarStreamEncoder> ScreenStream::createVideoEncoder(
    std::shared_ptr<GpuDevice> gpu, CaptureLifetime& lifetime, EncoderWish wish) {
  // PQ needs both a viewer that accepts it and a display that is in HDR at this moment.
  const bool hdr = terms_.hdrPQAccepted && gpu->hdrStatus().hdr;
  const StreamEncoderOptions options = choice_.choose(wish, gpu->vendorId(), hdr, config_);
  // Only a reliable HEVC 4:2:0 stream on the capture's own NVIDIA (or unidentified) GPU is
  // measured; the rate state asks for no measurement, so its windows never start.
  std::optional<VisualQualityCallbacks> quality;
  const bool measurable = options.codec == VideoCodec::hevc && !options.chroma444 && !options.pq &&
                          !options.separateAdapter && !options.software &&
                          terms_.sendPath != SendPath::s2 &&
                          (terms_.sendPath != SendPath::realtime || terms_.adaptive) &&
                          (gpu->vendorId() == 0 || gpu->vendorId() == 0x10DE);
  if (measurable) {
    quality = VisualQualityCallbacks{
        .request = lifetime.guard([](std::int64_t) { return VisualQualityRequest{}; }),
        .report = lifetime.guard([](const VisualQualityReport&) {}),
        .admit = lifetime.guard([](const VisualQualityRequest&, std::int64_t) { return false; }),
        .abandon = lifetime.guard([](const VisualQualityRequest&) {}),
        .wantsMore = lifetime.guard([](std::int64_t) { return false; })};
  }
  auto encoder = makePelmarStreamEncoder(
      std::move(gpu),
      {.onUnit = lifetime.guard(
           [this](PelmarStreamAccessUnit unit) { sender_.handleEncodedUnit(std::move(unit)); }),
       .onError = lifetime.guard([this](const std::string& text) { host_.screenFailed(text); }),
       .onEightBit = lifetime.guard([this, capture = lifetime.weak_from_this()] {
         host_.post(
             [this, capture] {
               // The task runs later, when another screen may be in place, and an old encoder must
               // not restart the new capture. After a release both sides can be null and compare
               // equal; the call then returns because there is no encoder.
               if (capture.lock() == captureLifetime_) restartCaptureForEncoder();
             },
             {});
       })},
      options, std::move(quality));
  // Only on the reliable path does the sender's room for more data, given what is in flight,
  // decide whether the encoder may take input.
  if (terms_.sendPath == SendPath::reliable) {
    encoder->setInputGate(lifetime.guard(
        [this](std::uint64_t inFlight) { return sender_.hasInputCapacity(inFlight); }));
  }
  return encoder;
}

std::unique_ptr<webrtc::VideoEncoderFactory> ScreenStream::makeEncoderFactory(
    std::function<void(std::string)> onError) {
  // A session with a video track never rebuilds its screen: without session modes a screen
  // failure ends it. So the first screen's device is the one its encoders belong on. Without a
  // track WebRTC never asks for an encoder, and the factory, which lasts as long as the session,
  // would keep a device alive past every screen rebuilt on another one.
  return make_encoder_factory(terms_.streamVideo ? nullptr : output_.gpu, std::move(onError));
}

void ScreenStream::resetVideoStream(bool keepAutomaticRate) {
  streamEncoder_->stop();
  // The encode size is worked out from the recorded geometry, so the record has to be current
  // before `beginStream`.
  update_geometry(*output_.gpu);
  const StreamParameters parameters = beginStream(*output_.gpu, keepAutomaticRate);
  try {
    streamEncoder_->start(parameters);
  } catch (const std::exception& error) {
    // Whatever the encoder throws becomes the one type that `prepareScreen` and `retreatAfter`
    // catch, so that a retreat can follow.
    throw VideoEncoderStartError(error.what());
  }
  // The realtime path steers the bitrate from the viewer's reports, frame by frame.
  if (terms_.sendPath == SendPath::realtime && !config_.settingsFixed &&
      !streamEncoder_->setBitrate(static_cast<std::uint32_t>(parameters.bitrate))) {
    // Thrown as a plain runtime error, which the handlers for start failures let through, so no
    // retreat is tried for it.
    throw std::runtime_error(kNoAdaptiveBitrate);
  }
}

StreamParameters ScreenStream::beginStream(const GpuDevice& gpu, bool keepAutomaticRate) {
  host_.renewStreamIdentity();
  return {fit_long_edge(desktop_size(gpu), config_.settings.longEdge), config_.settings.fps,
          sender_.beginStream(keepAutomaticRate)};
}

void ScreenStream::startCapture(bool afterDisplayFit) {
  if (!host_.flags().isShowing() || !desktopSource_ || (terms_.streamVideo && !streamEncoder_))
    return;
  sender_.restartStatistics();
  // Keeps the generation of this moment by value. A callback of a capture begun under an earlier
  // generation then finds a difference and does nothing. It reads the host through `this`, so it
  // is called only from guarded callbacks.
  const auto isCurrent = [this, generation = host_.streamGeneration()] {
    return host_.streamGeneration() == generation;
  };
  CaptureSettings settings{.onFault = captureLifetime_->guard([=, this](const std::string& text) {
                             if (isCurrent()) host_.screenFailed(text);
                           }),
                           .fps = terms_.streamVideo ? config_.settings.fps : kTrackFps,
                           .afterDisplayFit = afterDisplayFit,
                           .raster = output_.raster()};
  // A session of the video track feeds the track, even with an encoder that a rebuild has made.
  if (PelmarStreamEncoder* encoder = terms_.streamVideo ? streamEncoder_.get() : nullptr) {
    encoder->reset(/*paused=*/false);
    // Only this part touches the stream and the sender, so only this part is guarded. The frame is
    // submitted outside the guard, and a refused frame is not counted.
    const auto admit = captureLifetime_->guard([=, this] {
      if (!isCurrent()) return false;
      sender_.countCaptured();
      return true;
    });
    // The encoder outlives the capture's thread, even in a release in the background.
    settings.onFrame = [=](const webrtc::VideoFrame& frame) {
      if (admit()) encoder->submit(frame);
    };
    settings.encoderStalled = [=] { return encoder->stalled(); };
    // The format is settled when the capture starts. An encoder that later turns to 8 bits
    // therefore needs `restartCaptureForEncoder`.
    settings.outputPQ = encoder->outputsPQ();
  }
  desktopSource_->Start(std::move(settings));
}

// A paused capture starts with the encoder's format anyway.
void ScreenStream::restartCaptureForEncoder() {
  // While the encoder still puts out PQ, the running capture already has the right format.
  if (!streamEncoder_ || streamEncoder_->outputsPQ() || !desktopSource_ ||
      !host_.flags().isShowing()) {
    return;
  }
  stopCapture();
  startCapture(/*afterDisplayFit=*/false);
}

void ScreenStream::setPaused(bool paused) {
  if (paused) {
    pausedAt_ = host_.now();
    // The capture stops before the encoder is reset, so that it does not go on feeding a paused
    // encoder.
    stopCapture();
    if (streamEncoder_) streamEncoder_->reset(/*paused=*/true);
  } else if (host_.flags().isShowing() && desktopSource_) {
    // The sender is told how long the pause lasted before new frames arrive: paused at 10 s and
    // resumed at 14 s gives 4 s.
    sender_.resume(host_.now() - pausedAt_);
    startCapture(/*afterDisplayFit=*/false);
    // The S2 path sends on a schedule of its own, which the pause ended.
    if (terms_.sendPath == SendPath::s2) sender_.pumpVideo();
  }
}

void ScreenStream::setCaptureRate(int fps) {
  if (desktopSource_) desktopSource_->setFrameRate(fps);
}

void ScreenStream::stopCapture() {
  if (desktopSource_) desktopSource_->Stop();
}

void ScreenStream::stopEncoder() {
  if (streamEncoder_) streamEncoder_->stop();
}

void ScreenStream::release(bool inBackground) {
  if (captureLifetime_) inBackground ? captureLifetime_->end() : captureLifetime_->silence();
  sender_.dropUnsent();
  // Gives up the stream's own reference only; the display's lease stays in `output_` for
  // `restoreDisplay`.
  output_.gpu.reset();
  // The moves leave all three members empty, so methods that test for a source or an encoder do
  // nothing until the next screen is installed.
  CaptureHandOff capture{std::move(desktopSource_), std::move(streamEncoder_),
                         std::move(captureLifetime_)};
  if (!inBackground) return run_capture_cleanup(std::move(capture));
  std::thread(run_capture_cleanup, std::move(capture)).detach();
}

ModeRestore ScreenStream::restoreDisplay() {
  return output_.lease ? output_.lease->restore() : ModeRestore::restored;
}

PixelSize ScreenStream::encodeSize() const {
  // Needs a device, so this must not be called between `release` and the next screen.
  return fit_long_edge(desktop_size(*output_.gpu), config_.settings.longEdge);
}

Json ScreenStream::video_description() const {
  Json description = {{"version", 1},
                      {"id", sender_.offerID()},
                      {"trackID", host_.trackID()},
                      {"fps", config_.settings.fps},
                      {"codec", choice_.codec() == VideoCodec::h264 ? "h264" : "hevc"},
                      {"transport", "webRTC"},
                      {"presentation", terms_.sendPath == SendPath::s2         ? "s2"
                                       : terms_.sendPath == SendPath::realtime ? "realtimeV1"
                                                                               : "pacedBacklog"}};
  // Asks the encoder rather than the terms, because an encoder that was allowed PQ may have fallen
  // back to 8 bits.
  if (streamEncoder_ && streamEncoder_->outputsPQ()) description["windowsHDRPQVersion"] = 1;
  if (terms_.sendPath == SendPath::s2) description["windowsS2Version"] = 1;
  if (terms_.adaptive) description["windowsRealtimeHEVCSettingsVersion"] = 1;
  if (terms_.keyGrace) description["windowsRealtimeKeyframeDeadlineVersion"] = 1;
  return description;
}

}  // namespace pelmar
