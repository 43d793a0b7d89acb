/*
 * Turns captured GPU textures into encoded access units through one encoder transform. The
 * constructor opens the transform, compares published parameter sets with the wanted format,
 * builds the surfaces and begins streaming. encode() then converts a frame into a pooled surface
 * and gives it in, while collectOutput() takes results out, on the transform's events in poll()
 * and, for the software encoder, also right after each input. Both ends meet in `inFlight_`, keyed
 * by sample time, where an output finds its submission and the surface to give back.
 */
#include "video/encode/stream_codec.h"

#include "api/video/video_frame.h"
#include "base/check.h"
#include "base/trace.h"
#include "capture/texture_frame.h"
#include "display/monitors.h"
#include "video/encode/stream_transform.h"

namespace pelmar {
namespace {

constexpr int kMaxSide = 8192;
constexpr UINT32 kMaxSequenceHeaderBytes = 65'536;
constexpr Milliseconds kDrainLimit{500};
constexpr int kMaxFormatChangesInARow = 3;

}  // namespace

// If anything here throws, the destructor does not run, so a transform that never began streaming
// gets no end-of-stream messages. The members built so far are released by their own destructors.
StreamCodec::StreamCodec(GpuDevice& gpu, const StreamFormat& format,
                         const StreamEncoderOptions& options, ID3D11Device* otherDevice,
                         SettingMemory& settings, Sink sink)
    : gpu_(gpu), format_(format), options_(options), sink_(std::move(sink)), packer_(format.codec) {
  const auto [width, height] = format.parameters.size;
  require(std::min(width, height) >= 2 && std::max(width, height) <= kMaxSide,
          "Invalid encode size");

  // The software route has no device and no manager, so the transform gets null for both.
  ID3D11Device* device = isSoftware() ? nullptr : otherDevice ? otherDevice : gpu.device();
  if (device) manager_ = make_device_manager(*device);
  transform_ = open_stream_transform(format, device, manager_.Get(), settings);
  // An encoder must refuse a profile that it does not support, but against a driver that takes the
  // type and codes 8-bit 4:2:0 all the same only the parameter sets count. One that publishes them
  // only with a change of format or in its first key frame is decided by those.
  if (const auto main10 = readSequenceHeader()) {
    confirmFormat(*main10);
  } else {
    unconfirmed_ = format.pq || format.chroma444;
  }
  prepareSurfaces(otherDevice);
  transform_->beginStreaming();
}

// The last outputs are retired but not delivered, so the sink is not called from here.
// `transform_` is declared after the surfaces, the samples and the device manager, so it is
// destroyed before them.
StreamCodec::~StreamCodec() {
  transform_->notify(MFT_MESSAGE_NOTIFY_END_OF_STREAM);
  const auto drained = transform_->drain(kDrainLimit, [this] { collectOutput(/*deliver=*/false); });
  trace_event(ConnectionEvent::screenEncoderDrain, static_cast<int>(drained));
  if (drained != EncoderTransform::Drain::completed) transform_->notify(MFT_MESSAGE_COMMAND_FLUSH);
  transform_->notify(MFT_MESSAGE_NOTIFY_END_STREAMING);
  trace_event(ConnectionEvent::screenEncoderShutdown, transform_->shutDown() ? 1 : -1);
}

void StreamCodec::prepareSurfaces(ID3D11Device* otherDevice) {
  const DXGI_FORMAT pixelFormat = format_.pq          ? DXGI_FORMAT_P010
                                  : format_.chroma444 ? DXGI_FORMAT_AYUV
                                                      : DXGI_FORMAT_NV12;
  const StreamParameters& stream = format_.parameters;
  converter_.emplace(gpu_, stream.size, pixelFormat, stream.fps, "Encoder surface pool");
  // Surfaces live on the capture's device. Another adapter or the software encoder cannot read
  // them there, so each frame is carried over, in the alignment that the transform asks for.
  if (format_.route != EncoderRoute::captureGpu) {
    MFT_INPUT_STREAM_INFO input{};
    check_hr(transform()->GetInputStreamInfo(0, &input), "Encoder input requirements");
    transfer_.emplace(gpu_, stream.size, otherDevice, input.cbAlignment);
  }
  if (pixelFormat != DXGI_FORMAT_NV12) {
    const RECT desktop = gpu_.outputDesc().DesktopCoordinates;
    const std::scoped_lock lock(gpu_.contextLock());
    converter_->confirmFormat({width_of(desktop), height_of(desktop)});
  }
}

// Needs parameter sets that `packer_` has already read, because the 4:4:4 answer comes from there
// and not from the argument. An 8-bit 4:2:0 stream passes with either value.
void StreamCodec::confirmFormat(bool main10) {
  if (format_.pq && !main10) throw FormatNotCoded("HEVC Main10 output rejected");
  if (format_.chroma444 && !packer_.is444()) throw FormatNotCoded("Unconfirmed HEVC 4:4:4 output");
  unconfirmed_ = false;
}

std::optional<bool> StreamCodec::readSequenceHeader() {
  ComPtr<IMFMediaType> type;
  check_hr(transform()->GetOutputCurrentType(0, &type), "video output type");
  UINT32 size = 0;
  // A missing or empty header is an ordinary answer, not an error: the encoder may publish it
  // later. The size comes from the driver, so it is bounded before memory is allocated for it.
  if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
    return std::nullopt;
  }
  require(size <= kMaxSequenceHeaderBytes, "video sequence header too large");
  Bytes header(size);
  check_hr(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr),
           "video sequence header");
  return packer_.readSequenceHeader(header);
}

void StreamCodec::poll() {
  transform_->handleEvents([this] { collectOutput(/*deliver=*/true); });
}

// Each frame inside holds a surface until its output arrives, which bounds their number. The
// software encoder announces no wish for input, so only that bound applies to it.
bool StreamCodec::canTakeFrame() const {
  return inFlight_.size() < kEncoderSurfaces && (isSoftware() || transform_->wantsInput());
}

bool StreamCodec::owesOutput() const {
  return !inFlight_.empty() && (isSoftware() || !canTakeFrame());
}

bool StreamCodec::encode(const webrtc::VideoFrame& frame, bool forceKey) {
  const auto* picture = dynamic_cast<const TextureFrame*>(frame.video_frame_buffer().get());
  require(picture != nullptr, "Video encoder requires a GPU texture");
  // Until the capture that fed a 10-bit stream is restarted for the 8-bit one that replaced it.
  D3D11_TEXTURE2D_DESC texture{};
  picture->texture()->GetDesc(&texture);
  if (!format_.pq && texture.Format == DXGI_FORMAT_R10G10B10A2_UNORM) return false;

  // The lock covers conversion and transfer on the shared context. It is released before the
  // encoder gets the sample, so the capture does not wait for the encoder.
  std::unique_lock contextLock(gpu_.contextLock());
  const auto surface = converter_->convert(*picture->texture(), {frame.width(), frame.height()},
                                           "GPU encoder color conversion");
  if (!surface) return false;
  ComPtr<IMFMediaBuffer> buffer;
  if (transfer_) buffer = transfer_->carry(converter_->surface(*surface), *surface);
  contextLock.unlock();
  if (!transfer_) buffer = wrap_surface(converter_->surface(*surface), "GPU encoder buffer");

  const TimePoint capturedAt{Microseconds(frame.timestamp_us())};
  const int fps = format_.parameters.fps;
  // At 60 fps the synthetic times run 1/60 s, 2/60 s and so on, reaching 1 s with the 60th
  // accepted frame. Multiplying before dividing keeps rounding errors from adding up. The count
  // starts at one because retire() refuses a first time of zero under strict timestamps.
  const SampleTime time = options_.syntheticTimeline ? SampleTime(Seconds(submitted_ + 1)) / fps
                                                     : capturedAt.time_since_epoch();
  const auto sample = make_input_sample(*buffer.Get(), time, SampleTime(Seconds(1)) / fps);
  if (forceKey) forceKeyFrame();

  const TimePoint submittedAt = monotonic_now();
  const bool accepted = transform_->giveInput(*sample.Get(), "Encode frame");
  if (accepted) {
    // Only an accepted frame holds its surface and gets an entry; a refused one leaves both free
    // for the next. The entry must exist before output is collected, or retire() would not find
    // it.
    converter_->setHeld(*surface, true);
    ++submitted_;
    inFlight_.emplace(time, Submission{sample, *surface, submittedAt, capturedAt});
  }
  while (isSoftware() && collectOutput(/*deliver=*/true)) {
  }
  return accepted;
}

void StreamCodec::forceKeyFrame() {
  const HRESULT result = transform_->setNumber(CODECAPI_AVEncVideoForceKeyFrame, 1);
  // Not a failure: the encoder's own interval brings a key frame within two seconds.
  if (FAILED(result) && !std::exchange(forceKeyFailureReported_, true)) {
    trace_event(ConnectionEvent::screenKeyframeRequestRejected, result);
  }
}

bool StreamCodec::collectOutput(bool deliver) {
  ComPtr<IMFSample> sample;
  const HRESULT result = transform_->takeOutput(format_.parameters.size, sample);
  if (result == MF_E_TRANSFORM_STREAM_CHANGE) {
    // While draining, a change of format ends the collecting, since the output behind it would be
    // dropped anyway.
    if (!deliver) return false;
    acceptFormatChange();
    require(transform_->formatChanged() <= kMaxFormatChangesInARow,
            "Hardware encoder changed the negotiated video format");
    // The output waited for the new type: the software encoder is asked again at once, and an
    // asynchronous one announces it again.
    return true;
  }
  if (transform_->excusesRefusal(result)) return false;
  // Only the synchronous one answers so when it holds nothing.
  if (isSoftware() && result == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
  check_hr(result, "Encoded output");
  // Retiring comes first, so the surface is free again even when packing or the sink throws.
  const Submission submission = retire(encoded_time(*sample.Get()));
  if (deliver) this->deliver(*sample.Get(), submission);
  return true;
}

void StreamCodec::acceptFormatChange() {
  ComPtr<IMFMediaType> type;
  check_hr(transform()->GetOutputAvailableType(0, 0, &type), "Changed output format");
  GUID subtype{};
  check_hr(type->GetGUID(MF_MT_SUBTYPE, &subtype), "Changed codec");
  UINT64 sides = 0;
  check_hr(type->GetUINT64(MF_MT_FRAME_SIZE, &sides), "Changed size");
  // The width is in the upper 32 bits and the height in the lower: 0x0000078000000438 is 1920 by
  // 1080.
  const PixelSize size{static_cast<int>(sides >> 32), static_cast<int>(sides)};
  require(subtype == output_subtype(format_.codec) && size == format_.parameters.size,
          "Hardware encoder changed the negotiated video format");
  check_hr(transform()->SetOutputType(0, type.Get(), 0), "Accept output format");
  const auto main10 = readSequenceHeader();
  if (main10 && unconfirmed_) confirmFormat(*main10);
}

StreamCodec::Submission StreamCodec::retire(SampleTime time) {
  // Frames captured at the same time share a key. The multimap keeps them in the order of
  // insertion and this finds the first, so the oldest is retired first.
  const auto found = inFlight_.lower_bound(time);
  require(found != inFlight_.end() && found->first == time, "Encoder lost frame timestamp");
  if (options_.strictTimestamps) {
    require(time > std::exchange(lastOutputTime_, time), "HEVC encoder output timestamp reordered");
  }
  converter_->setHeld(found->second.surface, false);
  return std::move(inFlight_.extract(found).mapped());
}

void StreamCodec::deliver(IMFSample& sample, const Submission& submission) {
  PelmarStreamAccessUnit unit;
  read_encoded_bytes(
      sample, [&](ByteSpan bytes) { unit = packer_.packAccessUnit(bytes, unix_milliseconds()); });
  // The first key frame of a driver that published no parameter sets before is its confirmation.
  if (unit.key && unconfirmed_) confirmFormat(packer_.isMain10());
  // Holds for each key frame of a 10-bit stream, also after the confirmation. This error is not
  // FormatNotCoded, so it leads to no fallback.
  require(!format_.pq || !unit.key || packer_.isMain10(), "Unexpected HEVC Main10 sequence format");
  unit.capturedAt = submission.capturedAt;
  unit.outputAt = monotonic_now();
  unit.encodeTime = unit.outputAt - submission.submittedAt;
  sink_(std::move(unit));
}

}  // namespace pelmar
