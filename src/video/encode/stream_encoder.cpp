/*
 * Runs a stream codec on a worker thread and picks a route and format that open. start() tries the
 * wanted variants in turn, and prepare() opens the codec and starts the worker. submit() leaves a
 * frame in a mailbox for one and wakes the worker, whose rounds collect output, feed the newest
 * frame and watch for silence. Units reach the callbacks from that thread with `mutex_` held. When
 * late parameter sets deny the format, the worker replaces the codec itself; an exception that
 * leaves a round ends the worker and marks the encoder as failed until the next prepare().
 */
#include "video/encode/stream_encoder.h"

#include <d3d11.h>

#include <thread>

#include "api/video/video_frame.h"
#include "base/error.h"
#include "capture/capture_errors.h"
#include "protocol/video_settings.h"
#include "video/encode/codec_properties.h"
#include "video/encode/encoder_candidates.h"
#include "video/encode/stream_codec.h"
#include "video/encode/worker_wait.h"
#include "video/quality/measured_encoder.h"

namespace pelmar {
namespace {

// Two separate limits: after 100 ms stalled() merely reports the delay, while 2 s of silence
// throws in the worker and ends the encoder.
constexpr Milliseconds kStalledAfter{100};
constexpr Seconds kSilenceLimit{2};

// Chooses a route for the stream and feeds its codec from a thread of its own, always with the
// newest frame. Lock order: `mutex_`, then `mailboxMutex_` or the device's context lock.
class PelmarStreamHardwareEncoder final : public PelmarStreamEncoder {
 public:
  PelmarStreamHardwareEncoder(std::shared_ptr<GpuDevice> gpu, StreamEncoderCallbacks callbacks,
                              const StreamEncoderOptions& options)
      : gpu_(std::move(gpu)), callbacks_(std::move(callbacks)), options_(options) {}
  ~PelmarStreamHardwareEncoder() override { stop(); }

  void start(const StreamParameters& parameters) override;
  void submit(const webrtc::VideoFrame& frame) override;
  bool gpuRouteFailed() const override { return gpuRouteFailed_; }
  bool outputsPQ() const override { return pqInForce_; }
  bool stalled() const override;
  // Returns whether a request was already pending, so true means that this call added nothing.
  bool requestKeyFrame() override { return keyFrameRequested_.exchange(true); }
  bool setBitrate(std::uint32_t bitrate) override;
  std::optional<std::uint32_t> bPictureCount() override;
  Json applyBitrate(std::uint32_t bitsPerSecond) override;
  Json applyKeyInterval(std::uint32_t frames) override;
  Json rateReadback() override;
  Json describeSettings() override;
  Json applySettings(const std::string& field, std::uint32_t value) override;
  void setSuspended(bool suspended) override;
  void setInputGate(InputGate gate) override;
  void reset(bool paused) override;
  void stop() override;

 private:
  bool startOnOtherAdapter(StreamFormat format);
  bool tryPrepare(const StreamFormat& format, ID3D11Device* otherDevice = nullptr);
  void prepare(const StreamFormat& format, ID3D11Device* otherDevice = nullptr);
  void fallBack();
  // On the capture's GPU, from the encoder's thread. Throws.
  void reopen(const StreamFormat& format);

  void run_stream_encoder(const std::stop_token& stop);
  bool runRound();
  // Returns when a frame went in, if one did.
  std::optional<TimePoint> feedCodec();
  void watchForSilence(bool waiting);
  void deliver(PelmarStreamAccessUnit unit);
  void fail(const std::exception& error);
  void wakeWorker();
  // Runs `work` on the settings of a streaming codec, or answers `unavailable`.
  Json withSettings(const std::function<Json(EncoderSettingsControl&)>& work,
                    const std::function<Json()>& unavailable);
  EncoderFacts facts() const;

  const std::shared_ptr<GpuDevice> gpu_;
  const StreamEncoderCallbacks callbacks_;
  // Not constant, because a wish that the GPU turned out not to fulfil is switched off here, under
  // `mutex_`, for later starts.
  StreamEncoderOptions options_;
  StreamFormat format_;

  // Whether submit() accepts frames. False also during a pause through reset(), while the codec
  // and the worker live on.
  std::atomic<bool> running_ = false;
  // Stops only the feeding: submit() goes on replacing the frame in the mailbox, so the newest one
  // is at hand on resuming.
  std::atomic<bool> suspended_ = false;
  std::atomic<bool> keyFrameRequested_ = true;
  std::atomic<bool> gpuRouteFailed_ = false;
  std::atomic<bool> pqInForce_ = false;
  // Since when a hardware codec holds frames and asks for no further one; the clock's zero while it
  // holds none or asks for more.
  std::atomic<TimePoint> pendingSince_;

  // Held by the worker for a whole round, so a caller that changes a setting may wait for an
  // encode call to finish.
  std::mutex mutex_;
  std::optional<StreamCodec> codec_;
  InputGate inputGate_;
  bool failed_ = false;
  std::optional<TimePoint> waitingSince_;
  TimePoint lastOutputAt_;

  // The advanced fields that a viewer changed, and what the driver chose before.
  SettingMemory settings_;
  std::uint32_t configuredBitrate_ = 12'000'000;

  // Separate from `mutex_` so that submit() need not wait for a round. It is held only for short
  // exchanges there and in the worker.
  std::mutex mailboxMutex_;
  std::optional<webrtc::VideoFrame> mailbox_;
  // Replaced only while there is no worker.
  std::optional<WorkerWait> wait_;

  std::jthread worker_;
};

void PelmarStreamHardwareEncoder::start(const StreamParameters& parameters) {
  const ComApartment apartment;
  // A running worker may give up a wish meanwhile.
  const StreamEncoderOptions wishes = [this] {
    // Copied under the lock and then used without it, because prepare() and stop() take the same
    // lock themselves.
    const std::scoped_lock lock(mutex_);
    return options_;
  }();
  const StreamFormat plain{.parameters = encodable(parameters),
                           .codec = wishes.codec,
                           .captureVendor = gpu_->vendorId()};
  StreamFormat variant = plain;
  // These routes run in 8-bit 4:2:0 only. When no other adapter opens, the software encoder takes
  // over, and its failure goes to the caller.
  if (wishes.software || wishes.separateAdapter) {
    if (!wishes.software && startOnOtherAdapter(plain)) return;
    variant.route = EncoderRoute::software;
    return prepare(variant);
  }
  if (wishes.pq && wishes.codec == VideoCodec::hevc && gpu_->hdrStatus().hdr) {
    variant.pq = true;
    // Unlike the 4:4:4 wish below, a 10-bit wish that fails here stays set and is tried again at
    // the next start.
    if (tryPrepare(variant)) return;
  }
  if (wishes.chroma444) {
    variant = plain;
    variant.chroma444 = true;
    if (tryPrepare(variant)) return;
    // The GPU will not learn it, and asking again would slow every restart.
    const std::scoped_lock lock(mutex_);
    options_.chroma444 = false;
  }
  prepare(plain);
}

bool PelmarStreamHardwareEncoder::startOnOtherAdapter(StreamFormat format) {
  format.route = EncoderRoute::otherAdapter;
  for (const auto& adapter : other_hardware_adapters(*gpu_->device())) {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    const HRESULT result =
        D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                          D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                          nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context);
    if (FAILED(result)) {
      record_encoder_start(format, EncoderStartResult::failed, result);
      continue;
    }
    ComPtr<ID3D10Multithread> multithread;
    if (FAILED(context.As(&multithread))) continue;
    // The encoder uses this device from threads of its own beside the worker, so the context has
    // to serialize the calls.
    multithread->SetMultithreadProtected(TRUE);
    if (tryPrepare(format, device.Get())) return true;
  }
  return false;
}

// False means that the next variant may be tried: prepare() has already undone its work by then. A
// lost device is thrown on, since no variant could open on it.
bool PelmarStreamHardwareEncoder::tryPrepare(const StreamFormat& format,
                                             ID3D11Device* otherDevice) {
  try {
    prepare(format, otherDevice);
    return true;
  } catch (const std::exception&) {
    // Every route begins on the capture's device.
    if (gpu_->lost()) throw;
    return false;
  }
}

void PelmarStreamHardwareEncoder::prepare(const StreamFormat& format, ID3D11Device* otherDevice) {
  // Joins the old worker before anything it uses is replaced.
  stop();
  try {
    // Both locks are held until the end of the block, so neither submit() nor the new worker's
    // first round sees a half-built state. The worker starts last, and an exception before that
    // leaves none running.
    const std::scoped_lock lock(mutex_, mailboxMutex_);
    format_ = format;
    pqInForce_ = format.pq;
    wait_.emplace();
    codec_.emplace(*gpu_, format, options_, otherDevice, settings_,
                   [this](PelmarStreamAccessUnit unit) { deliver(std::move(unit)); });
    failed_ = suspended_ = gpuRouteFailed_ = false;
    keyFrameRequested_ = running_ = true;
    logEncoderStart(format, EncoderStartResult::started, 0);
    worker_ = std::jthread([this](const std::stop_token& stop) { run_stream_encoder(stop); });
  } catch (const std::exception& error) {
    if (const auto* failedCall = dynamic_cast<const WindowsOperationError*>(&error)) {
      logEncoderStart(format, EncoderStartResult::failed, failedCall->code());
    }
    // The locks were released when the exception left the block above. stop() takes them again,
    // which would block forever if they were still held.
    stop();
    throw;
  }
}

// The stop request precedes the wake-up, so that the woken worker sees it. The join happens
// without `mutex_`, which the worker needs to finish its round. Do not call this from a callback:
// those run on the worker, which cannot join itself. A second call finds nothing left to do.
void PelmarStreamHardwareEncoder::stop() {
  running_ = false;
  if (worker_.joinable()) {
    worker_.request_stop();
    wakeWorker();
    worker_.join();
  }
  const ComApartment apartment;
  const std::scoped_lock lock(mutex_);
  pendingSince_ = TimePoint{};
  waitingSince_.reset();
  codec_.reset();
  pqInForce_ = false;
  // submit() wakes `wait_` under this lock, so it cannot be using it while it is destroyed.
  const std::scoped_lock mailboxLock(mailboxMutex_);
  mailbox_.reset();
  wait_.reset();
}

void PelmarStreamHardwareEncoder::submit(const webrtc::VideoFrame& frame) {
  const std::scoped_lock lock(mailboxMutex_);
  if (!running_ || !wait_) return;
  // Replaces a frame that the worker has not fetched yet; the older one is dropped without being
  // encoded.
  mailbox_ = frame;
  wait_->wake();
}

void PelmarStreamHardwareEncoder::wakeWorker() {
  const std::scoped_lock lock(mailboxMutex_);
  if (wait_) wait_->wake();
}

bool PelmarStreamHardwareEncoder::stalled() const {
  const TimePoint since = pendingSince_;
  return since != TimePoint{} && monotonic_now() - since >= kStalledAfter;
}

bool PelmarStreamHardwareEncoder::setBitrate(std::uint32_t bitrate) {
  const std::scoped_lock lock(mutex_);
  // The checks run from left to right, so the transform is asked only when a codec exists, has not
  // failed and the value is in range. A refusal leaves the remembered bitrate as it was.
  if (!codec_ || failed_ || bitrate < kMinVideoBitrate || bitrate > kMaxVideoBitrate ||
      FAILED(codec_->transform().setNumber(CODECAPI_AVEncCommonMeanBitRate, bitrate))) {
    return false;
  }
  // Also for a codec that replaces this one.
  format_.parameters.bitrate = static_cast<int>(bitrate);
  return true;
}

std::optional<std::uint32_t> PelmarStreamHardwareEncoder::bPictureCount() {
  const ComApartment apartment;
  const std::scoped_lock lock(mutex_);
  const GUID& setting = CODECAPI_AVEncMPVDefaultBPictureCount;
  // Compares with S_OK itself, because S_FALSE would also count as success.
  if (!codec_ || failed_ || codec_->transform().isSupported(setting) != S_OK) return std::nullopt;
  return codec_->transform().number(setting);
}

Json PelmarStreamHardwareEncoder::withSettings(
    const std::function<Json(EncoderSettingsControl&)>& work,
    const std::function<Json()>& unavailable) {
  const ComApartment apartment;
  // The lock keeps the codec alive and between rounds while `work` runs. `work` must therefore not
  // call a method that takes `mutex_` again; facts() takes none and relies on this one.
  const std::scoped_lock lock(mutex_);
  ICodecAPI* settings = codec_ && !failed_ ? codec_->transform().settings() : nullptr;
  if (!settings) return unavailable();
  TransformProperties properties(*settings);
  EncoderSettingsControl control(properties, settings_.overrides, settings_.defaults,
                                 [this] { keyFrameRequested_ = true; });
  return work(control);
}

EncoderFacts PelmarStreamHardwareEncoder::facts() const {
  return {.codec = format_.codec == VideoCodec::h264 ? "h264" : "hevc",
          .pixelFormat = format_.pq          ? "p010-10-pq"
                         : format_.chroma444 ? "ayuv-8-444"
                                             : "nv12-8-420",
          .adapter = gpu_ ? gpu_->adapterName() : std::string(),
          .encoderName = codec_ ? codec_->transform().name() : std::nullopt};
}

Json PelmarStreamHardwareEncoder::applyBitrate(std::uint32_t bitsPerSecond) {
  return withSettings(
      [&](EncoderSettingsControl& control) {
        return control.applyBitrate(bitsPerSecond, configuredBitrate_);
      },
      &EncoderSettingsControl::unavailableRateChange);
}

Json PelmarStreamHardwareEncoder::applyKeyInterval(std::uint32_t frames) {
  return withSettings(
      [&](EncoderSettingsControl& control) { return control.applyKeyInterval(frames); },
      &EncoderSettingsControl::unavailableRateChange);
}

Json PelmarStreamHardwareEncoder::rateReadback() {
  return withSettings([](EncoderSettingsControl& control) { return control.rateReadback(); },
                      [] { return Json(nullptr); });
}

Json PelmarStreamHardwareEncoder::describeSettings() {
  return withSettings(
      [this](EncoderSettingsControl& control) { return control.describeSettings(facts()); },
      [] { return Json(nullptr); });
}

Json PelmarStreamHardwareEncoder::applySettings(const std::string& field, std::uint32_t value) {
  return withSettings(
      [&](EncoderSettingsControl& control) { return control.applySettings(field, value); },
      [&] { return EncoderSettingsControl::refusedSetting(field, value); });
}

void PelmarStreamHardwareEncoder::setSuspended(bool suspended) {
  suspended_ = suspended;
  // Only resuming needs the wake-up: a frame kept in the mailbox would otherwise lie there until
  // something else woke the worker.
  if (!suspended) wakeWorker();
}

void PelmarStreamHardwareEncoder::setInputGate(InputGate gate) {
  // The worker calls the gate with this lock held, so a gate must not call back into methods that
  // take it.
  const std::scoped_lock lock(mutex_);
  inputGate_ = std::move(gate);
}

void PelmarStreamHardwareEncoder::reset(bool paused) {
  const std::scoped_lock lock(mutex_, mailboxMutex_);
  // A failed encoder stays off whatever the argument, until prepare() opens a new codec. Frames
  // already inside the codec are not touched.
  running_ = !paused && !failed_ && codec_;
  mailbox_.reset();
  // The time spent paused must not count as silence of the encoder.
  lastOutputAt_ = monotonic_now();
  if (!paused) keyFrameRequested_ = true;
}

void PelmarStreamHardwareEncoder::run_stream_encoder(const std::stop_token& stop) {
  const ComApartment apartment;
  try {
    while (!stop.stop_requested()) {
      const bool waiting = runRound();
      if (!stop.stop_requested()) wait_->wait(waiting);
    }
  } catch (const std::exception& error) {
    // The round's lock is gone by now, so fail() can take it. The loop is not entered again, and
    // the thread ends after the report.
    ignore_failure([&] { fail(error); });
  }
}

// Returns whether a frame is waiting for the codec, or for its output.
bool PelmarStreamHardwareEncoder::runRound() {
  const std::scoped_lock lock(mutex_);
  try {
    // Polling comes first, because outputs free surfaces and events bring requests for input, both
    // of which decide whether a frame can go in below. After a fallback `codec_` is already the
    // new codec.
    codec_->poll();
  } catch (const FormatNotCoded&) {
    fallBack();
  }
  const bool takeFrame = !suspended_ && (!inputGate_ || inputGate_(codec_->inFlight()));
  const std::optional<TimePoint> fedAt =
      takeFrame && codec_->canTakeFrame() ? feedCodec() : std::nullopt;
  // A codec that still asks for frames is not stalled, whatever it holds.
  if (!codec_->owesOutput() || format_.route == EncoderRoute::software) {
    pendingSince_ = TimePoint{};
  } else if (pendingSince_.load() == TimePoint{}) {
    // Set only when it was zero, so a wait that goes on keeps its beginning. If the frame fed at
    // 10 ms used up the last request, stalled() turns true at 110 ms unless a unit arrives before.
    pendingSince_ = fedAt.value_or(monotonic_now());
  }

  const std::scoped_lock mailboxLock(mailboxMutex_);
  const bool frameWaits = takeFrame && mailbox_;
  // Frames held back from a codec that asked for them are not its silence.
  watchForSilence(codec_->owesOutput() || frameWaits);
  return codec_->inFlight() > 0 || frameWaits;
}

std::optional<TimePoint> PelmarStreamHardwareEncoder::feedCodec() {
  std::unique_lock mailboxLock(mailboxMutex_);
  const std::optional<webrtc::VideoFrame> frame = std::exchange(mailbox_, std::nullopt);
  // Released before encoding, so that submit() can leave the next frame meanwhile.
  mailboxLock.unlock();
  if (!frame) return std::nullopt;
  const TimePoint fedAt = monotonic_now();
  // Cleared before encoding, so a request that arrives during the call survives for the next
  // frame. If the frame is dropped, the request is put back.
  const bool forceKey = keyFrameRequested_.exchange(false);
  if (!codec_->encode(*frame, forceKey) && forceKey) keyFrameRequested_ = true;
  return fedAt;
}

void PelmarStreamHardwareEncoder::watchForSilence(bool waiting) {
  if (!waiting || !running_) return waitingSince_.reset();
  const TimePoint now = monotonic_now();
  if (!waitingSince_) waitingSince_ = now;
  // Counts from the later of the two times. Waiting since 0 s with an output at 1.5 s, it throws
  // after 3.5 s; an output from before the wait does not shorten the limit.
  require(now - std::max(*waitingSince_, lastOutputAt_) <= kSilenceLimit,
          capture_text::kEncoderSilent);
}

void PelmarStreamHardwareEncoder::deliver(PelmarStreamAccessUnit unit) {
  pendingSince_ = TimePoint{};
  // Runs inside a round with `mutex_` held, so the callback must not call methods that take it.
  // The output time is taken afterwards, so a slow callback is not counted as silence.
  callbacks_.onUnit(std::move(unit));
  lastOutputAt_ = monotonic_now();
}

// An encoder that publishes its parameter sets late shows only with them that it codes no 10-bit
// or 4:4:4 stream. It then goes on as the start goes on when they come with the types: on the
// same GPU with 4:4:4 after 10-bit when that is wanted, else with 8-bit 4:2:0, and never tries the
// format that it does not code again. The output that showed it is dropped, and the new codec
// begins with a key frame.
void PelmarStreamHardwareEncoder::fallBack() {
  const bool wasPQ = format_.pq;
  (wasPQ ? options_.pq : options_.chroma444) = false;
  // The old codec is shut down before another is opened, and what it still holds is dropped.
  codec_.reset();
  pendingSince_ = TimePoint{};
  waitingSince_.reset();
  pqInForce_ = false;
  // Taken before reopen() overwrites `format_`. It keeps the size and the bitrate last set.
  StreamFormat next = format_;
  next.pq = next.chroma444 = false;
  if (wasPQ && options_.chroma444) {
    StreamFormat chroma444 = next;
    chroma444.chroma444 = true;
    try {
      // This codec may also publish its parameter sets late. If they deny 4:4:4, a later round
      // comes back here and goes on to 8-bit 4:2:0.
      reopen(chroma444);
    } catch (const std::exception&) {
      if (gpu_->lost()) throw;
      options_.chroma444 = false;
    }
  }
  // An emplace that throws leaves the optional empty, so this also covers a 4:4:4 codec that
  // failed to open.
  if (!codec_) reopen(next);
  keyFrameRequested_ = true;
  lastOutputAt_ = monotonic_now();
  // Also called when 4:4:4 took over, since that stream has 8 bits too.
  if (wasPQ && callbacks_.onEightBit) callbacks_.onEightBit();
}

// Runs on the worker with `mutex_` held, where prepare() cannot be used, because it would join the
// worker. The worker, the mailbox and `wait_` stay in place.
void PelmarStreamHardwareEncoder::reopen(const StreamFormat& format) {
  format_ = format;
  try {
    codec_.emplace(*gpu_, format, options_, nullptr, settings_,
                   [this](PelmarStreamAccessUnit unit) { deliver(std::move(unit)); });
  } catch (const std::exception& error) {
    if (const auto* failedCall = dynamic_cast<const WindowsOperationError*>(&error)) {
      logEncoderStart(format, EncoderStartResult::failed, failedCall->code());
    }
    throw;
  }
  logEncoderStart(format, EncoderStartResult::started, 0);
}

void PelmarStreamHardwareEncoder::fail(const std::exception& error) {
  StreamFormat format;
  std::uint64_t submitted = 0;
  {
    const std::scoped_lock lock(mutex_);
    // Only a failure on the capture's own GPU counts, not one on another adapter or in software.
    gpuRouteFailed_ = format_.route == EncoderRoute::captureGpu;
    failed_ = true;
    running_ = false;
    format = format_;
    submitted = codec_ ? codec_->submitted() : 0;
  }
  logEncoderRuntime(error, format, submitted);
  // Called after the lock is released, unlike the callback for units. The failed codec stays in
  // place until stop() or prepare() removes it.
  callbacks_.onError(gpu_->lost() ? capture_text::kDeviceReset : error.what());
}

}  // namespace

std::unique_ptr<PelmarStreamEncoder> makePelmarStreamEncoder(
    std::shared_ptr<GpuDevice> gpu, StreamEncoderCallbacks callbacks,
    const StreamEncoderOptions& options, std::optional<VisualQualityCallbacks> quality) {
  auto encoder = std::make_unique<PelmarStreamHardwareEncoder>(gpu, std::move(callbacks), options);
  // The measuring wrapper is used only without a wish for 10-bit and with both callbacks present;
  // otherwise the encoder is returned as it is.
  if (options.pq || !quality || !quality->request || !quality->report) return encoder;
  return std::make_unique<MeasuredHEVCEncoder>(std::move(encoder), std::move(gpu),
                                               std::move(*quality));
}

}  // namespace pelmar
