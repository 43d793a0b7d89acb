/*
 * Encodes captured GPU textures to H.264 for a WebRTC track, with a hardware encoder from Media
 * Foundation. `Encode` decides whether a frame is due, converts it to NV12 and hands it to the
 * transform; the output comes out later, is matched to its frame by capture time in `pending_` and
 * goes to WebRTC's callback. Both `Encode` and the worker thread handle the transform's events,
 * under `lock_`. `InitEncode` has to come first, and `Release` joins the worker before it takes
 * anything down. The first failure is reported once and blocks further frames until the next
 * `InitEncode`.
 */
#include "video/encode/track_encoder.h"

#include <algorithm>
#include <map>
#include <thread>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "base/check.h"
#include "capture/capture_errors.h"
#include "capture/texture_frame.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "video/encode/access_unit.h"
#include "video/encode/color_converter.h"
#include "video/encode/encoder_candidates.h"

namespace pelmar {
namespace {

using ErrorCallback = std::function<void(std::string)>;

constexpr int kMaxFps = 60;
// One sixtieth of a second in Media Foundation's units of 100 ns. It stays so when `SetRates` asks
// for fewer frames.
constexpr SampleTime kFrameDuration{166'667};
constexpr UINT32 kKeyFrameInterval = 120;
constexpr UINT32 kBaselineProfile = 66;
constexpr std::uint32_t kMinBitrate = 200'000;
constexpr std::uint32_t kMaxBitrate = 40'000'000;
// Every surface of the pool: an encoder may hold several frames before it gives the first.
constexpr std::size_t kMaxPendingFrames = kEncoderSurfaces;
constexpr Milliseconds kPollInterval{2};
constexpr Seconds kSilenceLimit{2};
constexpr int kMaxFormatChangesInARow = 3;

void configure(EncoderTransform& transform, PixelSize size, std::uint32_t bitrate) {
  // These two settings must be accepted, or the candidate is passed over. The three rate settings
  // after them may be refused without effect on the choice.
  check_hr(transform.turnOn(CODECAPI_AVLowLatencyMode), "Low-latency hardware setting");
  check_hr(transform.setNumber(CODECAPI_AVEncMPVDefaultBPictureCount, 0), "Encoder setting");
  transform.setNumber(CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
  transform.setNumber(CODECAPI_AVEncCommonMeanBitRate, bitrate);
  transform.setNumber(CODECAPI_AVEncMPVGOPSize, kKeyFrameInterval);
  const auto output = make_video_type(MFVideoFormat_H264, size, kMaxFps);
  check_hr(output->SetUINT32(MF_MT_AVG_BITRATE, bitrate), "Bitrate");
  check_hr(output->SetUINT32(MF_MT_MPEG2_PROFILE, kBaselineProfile), "H.264 profile");
  check_hr(transform->SetOutputType(0, output.Get(), 0), "Encoder output format");
  const auto input = make_video_type(MFVideoFormat_NV12, size, kMaxFps);
  check_hr(transform->SetInputType(0, input.Get(), 0), "GPU NV12 input");
}

// Called on WebRTC's encoder queue; a thread of its own collects the outputs in between. It drops
// frames instead of queueing them. Lock order: `lock_`, then the device's context lock.
class HardwareEncoder final : public webrtc::VideoEncoder {
 public:
  HardwareEncoder(std::shared_ptr<GpuDevice> gpu, ErrorCallback onError)
      : gpu_(std::move(gpu)), onError_(std::move(onError)) {}
  ~HardwareEncoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override;
  std::int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  std::int32_t Release() override;
  std::int32_t Encode(const webrtc::VideoFrame& frame,
                      const std::vector<webrtc::VideoFrameType>* types) override;
  void SetRates(const RateControlParameters& rates) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  // A frame inside the encoder. The entry keeps its input sample referenced, and its surface
  // marked as held, until the output with the same time arrives or `Release` clears them all.
  struct PendingFrame {
    std::uint32_t rtpTimestamp;
    ComPtr<IMFSample> sample;
    std::size_t surface;
  };

  void openTransform(std::uint32_t bitrate);
  bool isDue(Microseconds capturedAt) const;
  void submit(const webrtc::VideoFrame& frame, const TextureFrame& picture);
  void drainEvents();
  void collectOutput();
  void run_hardware_encoder(const std::stop_token& stop);
  std::int32_t fail(const std::exception& error);

  const std::shared_ptr<GpuDevice> gpu_;
  const ErrorCallback onError_;

  // Guards the fields below except `worker_`: `Release` joins that thread without the lock, since
  // the worker takes it in each round.
  std::mutex lock_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  std::optional<ColorConverter> converter_;
  // Keyed by capture time. Two frames of the same time can both be inside, since a requested key
  // frame skips the interval check.
  std::multimap<SampleTime, PendingFrame> pending_;
  std::optional<EncoderTransform> transform_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  PixelSize size_;
  double fps_ = kMaxFps;
  Microseconds lastSubmission_{};
  bool paused_ = false;
  bool failed_ = false;
  bool keyFrameRequested_ = false;
  // Since when the encoder holds frames and asks for no further one, or can be given none.
  std::optional<TimePoint> owingSince_;
  std::jthread worker_;
};

int HardwareEncoder::InitEncode(const webrtc::VideoCodec* codec, const Settings&) {
  // Takes `lock_` itself, which is not recursive, so it has to run before the lock below. It also
  // lets a second `InitEncode` start afresh.
  Release();
  const ComApartment apartment;
  const std::scoped_lock lock(lock_);
  failed_ = false;
  try {
    // Checked before rounding, so that the even size is at least 2x2: 1281x721 becomes 1280x720.
    require(codec->width >= 2 && codec->height >= 2, "Invalid encode size");
    size_ = {codec->width & ~1, codec->height & ~1};
    openTransform(codec->startBitrate * 1000);
    converter_.emplace(*gpu_, size_, DXGI_FORMAT_NV12, kMaxFps, "NV12 GPU pool");
    transform_->beginStreaming();
    keyFrameRequested_ = true;
    // Started last, when all it uses exists. `lock_` is still held, so its first round waits until
    // this function returns.
    worker_ = std::jthread([this](const std::stop_token& stop) { run_hardware_encoder(stop); });
    return WEBRTC_VIDEO_CODEC_OK;
  } catch (const std::exception& error) {
    return fail(error);
  }
}

void HardwareEncoder::openTransform(std::uint32_t bitrate) {
  ID3D11Device& device = *gpu_->device();
  const EncoderCandidates candidates =
      hardware_encoders(device, MFVideoFormat_NV12, MFVideoFormat_H264, "Enumerate hardware H.264");
  require(!candidates.empty(), "A hardware H.264 encoder is required.");
  manager_ = make_device_manager(device);

  std::uint32_t lastError = E_FAIL;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (index > 0) check_hr(device.GetDeviceRemovedReason(), "H.264 adapter unavailable");
    try {
      transform_.emplace(candidates[index]);
      transform_->bind(*manager_.Get());
      transform_->openSettings();
      // `ignore_failure` swallows what `configure` throws, so a refused setting counts as plain
      // E_FAIL, while a Windows error from opening or binding keeps its code. The exception at the
      // end carries the last candidate's.
      if (ignore_failure([&] { configure(*transform_, size_, bitrate); })) return;
      lastError = E_FAIL;
    } catch (const WindowsOperationError& error) {
      lastError = error.code();
    } catch (const std::runtime_error&) {
      lastError = E_NOINTERFACE;
    }
    transform_.reset();
  }
  throw WindowsOperationError(lastError, "No compatible low-latency GPU encoder");
}

std::int32_t HardwareEncoder::RegisterEncodeCompleteCallback(
    webrtc::EncodedImageCallback* callback) {
  const std::scoped_lock lock(lock_);
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

std::int32_t HardwareEncoder::Release() {
  // Move assignment of a `jthread` requests a stop and joins. This must happen without `lock_`,
  // because the worker needs it to finish its round. The worker itself must not call `Release`, as
  // it would join itself.
  worker_ = {};
  const ComApartment apartment;
  const std::scoped_lock lock(lock_);
  if (transform_) {
    transform_->notify(MFT_MESSAGE_NOTIFY_END_OF_STREAM);
    transform_->notify(MFT_MESSAGE_COMMAND_FLUSH);
    transform_->notify(MFT_MESSAGE_NOTIFY_END_STREAMING);
  }
  // The transform goes before the samples and the converter's surfaces that it was given. With no
  // transform, `Encode` returns an error.
  transform_.reset();
  pending_.clear();
  owingSince_.reset();
  converter_.reset();
  manager_.Reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

std::int32_t HardwareEncoder::Encode(const webrtc::VideoFrame& frame,
                                     const std::vector<webrtc::VideoFrameType>* types) {
  const ComApartment apartment;
  const std::scoped_lock lock(lock_);
  if (failed_ || !transform_) return WEBRTC_VIDEO_CODEC_ERROR;
  // Remembered even when this frame is dropped, so the next one that gets in becomes the key
  // frame.
  if (types && std::ranges::count(*types, webrtc::VideoFrameType::kVideoFrameKey) > 0) {
    keyFrameRequested_ = true;
  }
  try {
    // Outputs are collected first, as they free places in `pending_`, whose size `isDue` then
    // checks.
    drainEvents();
    if (!isDue(Microseconds(frame.timestamp_us()))) return WEBRTC_VIDEO_CODEC_OK;
    // Only texture frames can be converted here; another buffer is refused without marking the
    // encoder as failed.
    const auto* picture = dynamic_cast<const TextureFrame*>(frame.video_frame_buffer().get());
    if (!picture) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    submit(frame, *picture);
    return WEBRTC_VIDEO_CODEC_OK;
  } catch (const std::exception& error) {
    return fail(error);
  }
}

bool HardwareEncoder::isDue(Microseconds capturedAt) const {
  if (paused_ || !transform_->wantsInput() || pending_.size() >= kMaxPendingFrames) return false;
  // At 30 fps this is 33,333 microseconds, so a frame captured 16,667 after the last one given is
  // dropped. A requested key frame skips this wait, but not a pause, a full `pending_` or an
  // encoder that wants no input.
  const Microseconds interval(static_cast<std::int64_t>(1'000'000 / fps_));
  return keyFrameRequested_ || capturedAt - lastSubmission_ >= interval;
}

void HardwareEncoder::submit(const webrtc::VideoFrame& frame, const TextureFrame& picture) {
  std::unique_lock contextLock(gpu_->contextLock());
  const auto surface =
      converter_->convert(*picture.texture(), {frame.width(), frame.height()}, "GPU BGRA to NV12");
  contextLock.unlock();
  if (!surface) return;

  const Microseconds capturedAt(frame.timestamp_us());
  const auto buffer = wrap_surface(converter_->surface(*surface), "GPU encoder buffer");
  const auto sample = make_input_sample(*buffer.Get(), capturedAt, kFrameDuration);
  if (keyFrameRequested_) {
    check_hr(transform_->setNumber(CODECAPI_AVEncVideoForceKeyFrame, 1), "Encoder setting");
  }
  // The key frame request is cleared only after the encoder has taken the frame. A missing surface
  // or a refused input leaves it and `lastSubmission_` as they were, so the next frame tries
  // again.
  if (!transform_->giveInput(*sample.Get(), "Hardware encode")) return;
  keyFrameRequested_ = false;
  lastSubmission_ = capturedAt;
  converter_->setHeld(*surface, true);
  pending_.emplace(capturedAt, PendingFrame{frame.rtp_timestamp(), sample, *surface});
}

void HardwareEncoder::drainEvents() {
  transform_->handleEvents([this] { collectOutput(); });
}

void HardwareEncoder::collectOutput() {
  ComPtr<IMFSample> sample;
  const HRESULT result = transform_->takeOutput(size_, sample);
  if (result == MF_E_TRANSFORM_STREAM_CHANGE) {
    ComPtr<IMFMediaType> type;
    check_hr((*transform_)->GetOutputAvailableType(0, 0, &type), "Changed output format");
    check_hr((*transform_)->SetOutputType(0, type.Get(), 0), "Accept output format");
    require(transform_->formatChanged() <= kMaxFormatChangesInARow,
            "Hardware encoder changed its format repeatedly");
    // The output waited for the new type; the encoder announces it again.
    return;
  }
  if (transform_->excusesRefusal(result)) return;
  check_hr(result, "Hardware encoded output");
  const SampleTime time = encoded_time(*sample.Get());
  const auto found = pending_.find(time);
  // An output whose time matches no pending frame cannot be given its RTP timestamp or release its
  // surface, so it is a failure.
  require(found != pending_.end(), "Encoder lost frame timestamp");
  const PendingFrame frame = std::move(pending_.extract(found).mapped());
  converter_->setHeld(frame.surface, false);
  owingSince_.reset();

  webrtc::EncodedImage image;
  read_encoded_bytes(*sample.Get(), [&](ByteSpan bytes) {
    require(bytes.size() >= 4 && begins_with_start_code(bytes),
            "Hardware encoder did not return Annex B H.264");
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  });
  UINT32 cleanPoint = 0;
  sample->GetUINT32(MFSampleExtension_CleanPoint, &cleanPoint);
  image._encodedWidth = size_.width;
  image._encodedHeight = size_.height;
  image.SetRtpTimestamp(frame.rtpTimestamp);
  image.capture_time_ms_ = std::chrono::duration_cast<Milliseconds>(time).count();
  image.set_frame_type(cleanPoint ? webrtc::VideoFrameType::kVideoFrameKey
                                  : webrtc::VideoFrameType::kVideoFrameDelta);
  webrtc::CodecSpecificInfo info;
  info.codecType = webrtc::kVideoCodecH264;
  info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
  // Runs with `lock_` held, so a callback that calls this encoder on the same thread would
  // deadlock. Without a callback the output is dropped.
  if (callback_) callback_->OnEncodedImage(image, &info);
}

void HardwareEncoder::run_hardware_encoder(const std::stop_token& stop) {
  const ComApartment apartment;
  // The sleep is in the loop's step, after the round's lock is gone, so WebRTC's queue can get in
  // between polls.
  for (; !stop.stop_requested(); std::this_thread::sleep_for(kPollInterval)) {
    const std::scoped_lock lock(lock_);
    try {
      drainEvents();
      // An encoder that still asks for frames waits for them, not the other way round: it is
      // silent only while it owes an output.
      const bool owes =
          !pending_.empty() && (!transform_->wantsInput() || pending_.size() >= kMaxPendingFrames);
      const TimePoint now = monotonic_now();
      if (!owes) {
        owingSince_.reset();
      } else if (!owingSince_) {
        owingSince_ = now;
      }
      // With the clock started at 10.0 s, a round at 12.0 still passes and a later one fails.
      // `collectOutput` also clears the clock with each output.
      require(!owingSince_ || now - *owingSince_ <= kSilenceLimit, capture_text::kEncoderSilent);
    } catch (const std::exception& error) {
      fail(error);
    }
  }
}

std::int32_t HardwareEncoder::fail(const std::exception& error) {
  // The callers hold `lock_`, so `onError_` must not call the encoder directly. Later failures,
  // such as those of the worker's next rounds, only return the error code.
  if (!std::exchange(failed_, true)) ignore_failure([&] { onError_(error.what()); });
  return WEBRTC_VIDEO_CODEC_ERROR;
}

void HardwareEncoder::SetRates(const RateControlParameters& rates) {
  const ComApartment apartment;
  const std::scoped_lock lock(lock_);
  const std::uint32_t bitrate = rates.bitrate.get_sum_bps();
  // Zero makes `isDue` drop every frame, key frames included; the codec itself is then given the
  // lower limit of 200,000.
  paused_ = bitrate == 0;
  // At least 1, which keeps the division in `isDue` in range.
  fps_ = std::clamp<double>(rates.framerate_fps, 1, kMaxFps);
  if (transform_) {
    transform_->setNumber(CODECAPI_AVEncCommonMeanBitRate,
                          std::clamp(bitrate, kMinBitrate, kMaxBitrate));
  }
}

webrtc::VideoEncoder::EncoderInfo HardwareEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  // Even sizes fit the rounding in `InitEncode`. With native handles allowed, WebRTC can pass the
  // textures on as they are.
  info.requested_resolution_alignment = 2;
  info.apply_alignment_to_all_simulcast_layers = true;
  info.supports_native_handle = true;
  info.implementation_name = "Pelmar D3D11 hardware H264";
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = true;
  return info;
}

// Offers one H.264 format and hands the same device and error callback to each encoder it creates.
// The callback can run on WebRTC's encoder queue or on an encoder's worker thread.
class EncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  EncoderFactory(std::shared_ptr<GpuDevice> gpu, ErrorCallback onError)
      : gpu_(std::move(gpu)), onError_(std::move(onError)) {}

  // Constrained Baseline at level 5.1.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e033"},
                                            {"level-asymmetry-allowed", "1"},
                                            {"packetization-mode", "1"}})};
  }

  std::unique_ptr<webrtc::VideoEncoder> Create(const webrtc::Environment&,
                                               const webrtc::SdpVideoFormat& format) override {
    // A factory without a GPU still lists H.264 but creates nothing.
    if (format.name != "H264" || !gpu_) return nullptr;
    return std::make_unique<HardwareEncoder>(gpu_, onError_);
  }

 private:
  const std::shared_ptr<GpuDevice> gpu_;
  const ErrorCallback onError_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> make_encoder_factory(std::shared_ptr<GpuDevice> gpu,
                                                                  ErrorCallback onError) {
  return std::make_unique<EncoderFactory>(std::move(gpu), std::move(onError));
}

}  // namespace pelmar
