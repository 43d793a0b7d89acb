/*
 * Feeds encoded pictures to a Media Foundation transform and hands the decoded NV12 texture slices
 * to the consumer. configure has to supply parameter sets before decode accepts a unit; new sets
 * and resets open a fresh transform and clear progress_. A transform with an event source is
 * asynchronous: its events grant input credits and announce output, and readEvents handles both.
 * One without events is synchronous, so decode drains it after submitting. Both paths fetch
 * pictures through takeOutput, which also deals with changes of output format.
 */
#include "decode/media_foundation/mf_viewer_decoder.h"

#include <d3d10.h>
#include <mferror.h>

#include <algorithm>

#include "base/check.h"

namespace pelmar {
namespace {

constexpr Milliseconds kInputTimeout{500};
constexpr Milliseconds kInputInFlight{100};
constexpr int kMaxPicturesPending = 32;
constexpr int kMaxEventsAtOnce = 64;
constexpr int kMaxFormatChangesInARow = 3;
// Media Foundation counts time in units of 100 ns, so these three are 1 ms, 250 ms and about a
// sixtieth of a second.
constexpr LONGLONG kShortestFrameTicks = 10'000;
constexpr LONGLONG kLongestFrameTicks = 2'500'000;
constexpr LONGLONG kDefaultFrameTicks = 166'667;

// A chroma format of 1 means 4:2:0. Its chroma planes have half the width and height, hence the
// even dimensions.
bool is_supported(const SequenceFormat& format) {
  return format.chromaFormatIdc == 1 && format.bitDepthLumaMinus8 == 0 &&
         format.bitDepthChromaMinus8 == 0 && format.width % 2 == 0 && format.height % 2 == 0;
}

// Several sequence parameter sets are accepted as long as they parse to equal formats. One that is
// unreadable or unsupported raises ViewerHEVCUnavailable, while contradictory ones fail the
// require.
SequenceFormat geometry_of(const ParameterSets& sets, VideoCodec codec) {
  std::optional<SequenceFormat> geometry;
  for (const Bytes& unit : sets.units) {
    if (classify_nal(unit, codec) != NalKind::sps) continue;
    const auto format = codec == VideoCodec::h264 ? parse_avc_sps(unit) : parse_hevc_sps(unit);
    if (!format || !is_supported(*format)) {
      throw ViewerHEVCUnavailable("Unsupported viewer HEVC profile");
    }
    require(!geometry || geometry == format, "Ambiguous viewer HEVC geometry");
    geometry = format;
  }
  require(geometry.has_value(), "Missing viewer HEVC geometry");
  return *geometry;
}

// Uses the gap to the previous sample if it is plausible: 333'333 ticks stay as they are. A first
// sample, a timestamp that goes backwards or a pause of 5'000'000 ticks gets the default of
// 166'667.
LONGLONG frame_duration(std::optional<LONGLONG> previous, LONGLONG time) {
  const LONGLONG gap = previous ? time - *previous : 0;
  return gap >= kShortestFrameTicks && gap <= kLongestFrameTicks ? gap : kDefaultFrameTicks;
}

ComPtr<IMFSample> make_sample(const AnnexBUnit& input, LONGLONG time,
                              std::optional<LONGLONG> previousTime) {
  const auto size = static_cast<DWORD>(input.bytes.size());
  ComPtr<IMFSample> sample;
  check_hr(MFCreateSample(&sample), "Create viewer decoder sample");
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(MFCreateMemoryBuffer(size, &buffer), "Allocate viewer bitstream");
  BYTE* memory = nullptr;
  check_hr(buffer->Lock(&memory, nullptr, nullptr), "Lock viewer bitstream");
  std::ranges::copy(input.bytes, memory);
  check_hr(buffer->Unlock(), "Unlock viewer bitstream");
  // A new memory buffer has a current length of zero, so the transform would find no data without
  // this.
  check_hr(buffer->SetCurrentLength(size), "Set viewer bitstream size");
  check_hr(sample->AddBuffer(buffer.Get()), "Attach viewer bitstream");

  check_hr(sample->SetSampleTime(time), "Set viewer timestamp");
  check_hr(sample->SetSampleDuration(frame_duration(previousTime, time)),
           "Set viewer frame duration");
  if (input.idr) sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
  // No previous time means this is the first sample since the transform was opened, so there is
  // nothing for it to continue.
  if (!previousTime) sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
  return sample;
}

MediaEventType type_of(IMFMediaEvent& event) {
  HRESULT status = S_OK;
  // An asynchronous transform reports its failures through the event's status, so that is checked
  // before the type is of use.
  check_hr(event.GetStatus(&status), "Read viewer decoder status");
  check_hr(status, "Viewer decoder event failure");
  MediaEventType type = MEUnknown;
  check_hr(event.GetType(&type), "Read viewer decoder event type");
  return type;
}

}  // namespace

MFViewerDecoder::MFViewerDecoder(ID3D11Device* device, VideoCodec codec, Consumer consumer)
    : device_(device), consumer_(std::move(consumer)), codec_(codec) {
  // The transform uses the device from threads of its own.
  ComPtr<ID3D10Multithread> protection;
  check_hr(device_.As(&protection), "Viewer decoder device protection");
  protection->SetMultithreadProtected(TRUE);

  UINT token = 0;
  check_hr(MFCreateDXGIDeviceManager(&token, &manager_), "Create viewer DXGI manager");
  // The manager accepts a device only with the token it returned on creation.
  check_hr(manager_->ResetDevice(device, token), "Set viewer DXGI device");
}

bool MFViewerDecoder::configure(ByteSpan record) {
  ParameterSets sets(record, codec_);
  // Equal sets keep the running transform, and the result tells the caller that nothing was
  // reopened.
  if (sets == parameterSets_) return false;
  // This can throw, so it runs before parameterSets_ changes. A rejected record is then not taken
  // for the current one when it comes again.
  geometry_ = geometry_of(sets, codec_);
  parameterSets_ = std::move(sets);
  open();
  return true;
}

void MFViewerDecoder::reset() {
  // The stored sets and geometry are reused. Before the first configure there is nothing to open.
  if (!parameterSets_.units.empty()) open();
}

void MFViewerDecoder::open() {
  close();
  ComPtr<ID3D11VideoDevice> video;
  check_hr(device_.As(&video), "Viewer video device");
  const D3D11_VIDEO_DECODER_DESC wanted{.Guid = codec_ == VideoCodec::h264
                                                    ? D3D11_DECODER_PROFILE_H264_VLD_NOFGT
                                                    : D3D11_DECODER_PROFILE_HEVC_VLD_MAIN,
                                        .SampleWidth = geometry_.width,
                                        .SampleHeight = geometry_.height,
                                        .OutputFormat = DXGI_FORMAT_NV12};
  UINT configurations = 0;
  check_hr(video->GetVideoDecoderConfigCount(&wanted, &configurations), "Viewer HEVC profile");
  // The query succeeds even if the hardware has no configuration for this profile, size and NV12
  // output, so a count of zero has to be tested separately.
  if (configurations == 0) throw ViewerHEVCUnavailable("Unsupported viewer HEVC dimensions");

  transform_ = DecoderTransform::open(
      *manager_.Get(), {codec_, {geometry_.width, geometry_.height}, parameterSets_.annexB()});
}

void MFViewerDecoder::close() {
  transform_.reset();
  // Credits belong to the transform that granted them. Kept for the next one, they would let input
  // in before it had asked.
  progress_ = {};
}

bool MFViewerDecoder::decode(ByteSpan unit, double timestamp) {
  if (!transform_) return false;
  const bool started = progress_.lastSampleTime.has_value();
  const auto input = decoder_input(unit, parameterSets_, codec_, started);
  if (!input) return false;

  if (transform_->events()) awaitInputCredit();
  const LONGLONG time = decoder_ticks(timestamp);
  submit(*make_sample(*input, time, progress_.lastSampleTime).Get());
  progress_.lastSampleTime = time;
  // This counts inputs since the last picture, not pictures held. 32 inputs without output pass,
  // and the next one fails.
  require(++progress_.picturesPending <= kMaxPicturesPending,
          "Viewer decoder did not return pictures");

  if (transform_->events()) {
    --progress_.inputCredits;
    // hasInputInFlight stays true for at least this long, because the picture may be announced
    // after readEvents has returned.
    progress_.inputDeadline = monotonic_now() + kInputInFlight;
    readEvents();
  } else {
    drain();
  }
  return true;
}

// Finished pictures are delivered from here too, so the consumer may run before the new unit has
// been submitted. Events are read before the deadline is checked, so a credit that is already
// queued still counts.
void MFViewerDecoder::awaitInputCredit() {
  const TimePoint deadline = monotonic_now() + kInputTimeout;
  while (progress_.inputCredits == 0) {
    readEvents();
    if (progress_.inputCredits != 0) return;
    require(monotonic_now() < deadline, "Viewer decoder input timed out");
    Sleep(1);
  }
}

void MFViewerDecoder::submit(IMFSample& sample) {
  HRESULT result = transform_->transform().ProcessInput(0, &sample, 0);
  // A synchronous transform may refuse input until its output has been collected, so it is drained
  // and asked once more. With events, input is submitted only against a credit, and a refusal is
  // an error.
  if (result == MF_E_NOTACCEPTING && !transform_->events()) {
    drain();
    result = transform_->transform().ProcessInput(0, &sample, 0);
  }
  check_hr(result, "Submit viewer bitstream");
}

void MFViewerDecoder::readEvents() {
  if (!transform_ || !transform_->events()) return;
  // The bound keeps a steady stream of events from holding the decode thread. What remains queued
  // is read on the next call.
  for (int count = 0; count < kMaxEventsAtOnce; ++count) {
    ComPtr<IMFMediaEvent> event;
    const HRESULT result = transform_->events()->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (result == MF_E_NO_EVENTS_AVAILABLE) {
      // Asked only once the queue is empty, so an announcement that has already arrived is handled
      // first.
      if (progress_.formatChange.asksUnannounced(monotonic_now())) takeOutput();
      return;
    }
    check_hr(result, "Read viewer decoder event");
    const MediaEventType type = type_of(*event.Get());
    if (type == METransformNeedInput) ++progress_.inputCredits;
    if (type == METransformHaveOutput) takeOutput();
  }
}

// Returns true after delivering one picture and false if there is none to take now, which is what
// ends the loop in drain.
bool MFViewerDecoder::takeOutput() {
  for (;;) {
    ComPtr<IMFSample> sample;
    MFT_OUTPUT_DATA_BUFFER output{};
    DWORD status = 0;
    // No sample is passed in, so the transform supplies its own. The reference it returns goes
    // straight into sample, without an extra AddRef, and is released on every way out.
    const HRESULT result = transform_->transform().ProcessOutput(0, 1, &output, &status);
    *sample.GetAddressOf() = output.pSample;
    if (output.pEvents) output.pEvents->Release();

    // A synchronous transform that holds no picture.
    if (result == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
    // An asynchronous transform answers this way when asked for output it has not announced. That
    // is tolerated only where an unannounced ask explains it.
    if (result == E_UNEXPECTED && progress_.formatChange.excusesRefusal()) return false;
    if (result == MF_E_TRANSFORM_STREAM_CHANGE) {
      // The transform gives no more output until a new type has been set.
      transform_->selectOutputType();
      // The count restarts with a picture, so three changes in a row pass and a fourth fails. This
      // also ends the loop for a synchronous transform that keeps changing.
      require(progress_.formatChange.changed(monotonic_now()) <= kMaxFormatChangesInARow,
              "Repeated viewer output format changes");
      // The picture waited for the new type: a synchronous transform is asked again at once, and
      // an asynchronous one announces it again.
      if (transform_->events()) return false;
      continue;
    }
    check_hr(result, "Decode viewer output");
    if (!sample) return false;
    progress_.formatChange.delivered();
    deliver(*sample.Get());
    // One picture shows that the transform is making progress, so the count starts again even if
    // earlier inputs are still inside.
    progress_.picturesPending = 0;
    return true;
  }
}

void MFViewerDecoder::drain() {
  for (int pictures = 0; takeOutput();) {
    // Stops a transform that never runs out of output: 32 pictures in one drain pass, a 33rd
    // fails.
    require(++pictures <= kMaxPicturesPending, "Excess viewer decoder output");
  }
}

void MFViewerDecoder::deliver(IMFSample& sample) {
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(sample.GetBufferByIndex(0, &buffer), "Viewer output buffer");
  ComPtr<IMFDXGIBuffer> surface;
  if (FAILED(buffer.As(&surface))) {
    throw ViewerHEVCUnavailable("Decoder returned a system-memory sample");
  }
  ComPtr<ID3D11Texture2D> texture;
  check_hr(surface->GetResource(IID_PPV_ARGS(&texture)), "Viewer decoded texture");
  UINT slice = 0;
  check_hr(surface->GetSubresourceIndex(&slice), "Viewer decoded slice");

  ComPtr<ID3D11Device> owner;
  texture->GetDevice(&owner);
  D3D11_TEXTURE2D_DESC description{};
  texture->GetDesc(&description);

  // A coded size of 1920 by 1088 with cropBottom at 8 gives a visible 1920 by 1080.
  const PixelSize size{geometry_.width - geometry_.cropLeft - geometry_.cropRight,
                       geometry_.height - geometry_.cropTop - geometry_.cropBottom};
  // Some decoders have cropped the picture themselves.
  const UINT left = description.Width == size.width ? 0 : geometry_.cropLeft;
  // Each axis is judged by itself: a texture exactly as high as the visible picture starts at row
  // 0, a taller one at cropTop.
  const UINT top = description.Height == size.height ? 0 : geometry_.cropTop;
  const D3D11_BOX box{left, top, 0, left + size.width, top + size.height, 1};
  // The consumer copies with this device's context, which cannot use another device's texture, and
  // the box has to lie inside the surface.
  require(owner.Get() == device_.Get() && description.Format == DXGI_FORMAT_NV12 &&
              description.MipLevels == 1 && slice < description.ArraySize &&
              box.right <= description.Width && box.bottom <= description.Height,
          "Unexpected viewer decoder surface");
  consumer_({texture.Get(), slice, box, size, transform_->colour()});
}

}  // namespace pelmar
