#include "video/encode/encoder_transform.h"

#include <algorithm>
#include <thread>

#include "base/check.h"
#include "base/scope_exit.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr int kMaxInputCredits = 4;
constexpr int kMaxEventsAtOnce = 32;
constexpr UINT32 kMaxNameUnits = 256;
constexpr Milliseconds kDrainPollInterval{2};

constexpr UINT64 pair_of(UINT32 high, UINT32 low) { return UINT64{high} << 32 | low; }

ComPtr<IMFSample> make_output_sample(const MFT_OUTPUT_STREAM_INFO& stream, PixelSize size) {
  ComPtr<IMFSample> sample;
  check_hr(MFCreateSample(&sample), "Encoded sample");
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(MFCreateAlignedMemoryBuffer(std::max<DWORD>(stream.cbSize, size.width * size.height * 2),
                                       stream.cbAlignment ? stream.cbAlignment - 1 : 0, &buffer),
           "Encoded buffer");
  check_hr(sample->AddBuffer(buffer.Get()), "Encoded buffer attach");
  return sample;
}

}  // namespace

ComPtr<IMFDXGIDeviceManager> make_device_manager(ID3D11Device& device) {
  ComPtr<IMFDXGIDeviceManager> manager;
  UINT token = 0;
  check_hr(MFCreateDXGIDeviceManager(&token, &manager), "DXGI encoder manager");
  check_hr(manager->ResetDevice(&device, token), "Encoder GPU binding");
  return manager;
}

ComPtr<IMFMediaType> make_video_type(const GUID& subtype, PixelSize size, int fps, bool pq) {
  ComPtr<IMFMediaType> type;
  check_hr(MFCreateMediaType(&type), "Video type");
  check_hr(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "Video major type");
  check_hr(type->SetGUID(MF_MT_SUBTYPE, subtype), "Video subtype");
  check_hr(type->SetUINT64(MF_MT_FRAME_SIZE, pair_of(size.width, size.height)), "Video dimensions");
  check_hr(type->SetUINT64(MF_MT_FRAME_RATE, pair_of(fps, 1)), "Frame rate");
  check_hr(type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pair_of(1, 1)), "Pixel aspect");
  check_hr(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
           "Progressive video");
  if (!pq) return type;
  check_hr(type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT2020), "HDR primaries");
  check_hr(type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_2084), "HDR transfer");
  check_hr(type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT2020_10), "HDR matrix");
  check_hr(type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235), "HDR range");
  return type;
}

ComPtr<IMFMediaBuffer> wrap_surface(ID3D11Texture2D& texture, std::string_view step) {
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), &texture, 0, FALSE, &buffer), step);
  return buffer;
}

ComPtr<IMFSample> make_input_sample(IMFMediaBuffer& buffer, SampleTime time, SampleTime duration) {
  ComPtr<IMFSample> sample;
  check_hr(MFCreateSample(&sample), "Encoder input");
  check_hr(sample->AddBuffer(&buffer), "Encoder input attach");
  check_hr(sample->SetSampleTime(time.count()), "Capture time");
  check_hr(sample->SetSampleDuration(duration.count()), "Capture duration");
  return sample;
}

SampleTime encoded_time(IMFSample& sample) {
  LONGLONG time = 0;
  check_hr(sample.GetSampleTime(&time), "Encoded timestamp");
  return SampleTime(time);
}

void read_encoded_bytes(IMFSample& sample, const std::function<void(ByteSpan)>& use) {
  ComPtr<IMFMediaBuffer> buffer;
  check_hr(sample.ConvertToContiguousBuffer(&buffer), "Encoded bytes");
  BYTE* bytes = nullptr;
  DWORD size = 0;
  check_hr(buffer->Lock(&bytes, nullptr, &size), "Encoded map");
  const ScopeExit unlock([&] { buffer->Unlock(); });
  use({bytes, size});
}

EncoderTransform::EncoderTransform(ComPtr<IMFActivate> candidate)
    : candidate_(std::move(candidate)) {
  check_hr(candidate_->ActivateObject(IID_PPV_ARGS(&transform_)), "Activate video encoder");
}

void EncoderTransform::bind(IMFDXGIDeviceManager& manager) {
  ComPtr<IMFAttributes> attributes;
  check_hr(transform_->GetAttributes(&attributes), "Encoder attributes");
  UINT32 aware = 0;
  check_hr(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware), "Encoder GPU support");
  require(aware != 0, "Encoder does not accept D3D11 textures");
  check_hr(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), "Unlock asynchronous encoder");
  check_hr(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                      reinterpret_cast<ULONG_PTR>(&manager)),
           "Bind capture GPU to encoder");
  check_hr(transform_.As(&events_), "Encoder events interface");
}

void EncoderTransform::openSettings() {
  check_hr(transform_.As(&settings_), "Encoder settings interface");
}

void EncoderTransform::readName() {
  UINT32 length = 0;
  if (FAILED(candidate_->GetStringLength(MFT_FRIENDLY_NAME_Attribute, &length)) ||
      length > kMaxNameUnits) {
    return;
  }
  std::wstring text(length + 1, L'\0');
  if (FAILED(candidate_->GetString(MFT_FRIENDLY_NAME_Attribute, text.data(), length + 1, &length)))
    return;
  text.resize(length);
  std::string name = wide_to_utf8_or_empty(text);
  if (!name.empty()) name_ = std::move(name);
}

HRESULT EncoderTransform::setNumber(const GUID& setting, std::uint32_t value) {
  VARIANT variant{};
  variant.vt = VT_UI4;
  variant.ulVal = value;
  return settings_->SetValue(&setting, &variant);
}

HRESULT EncoderTransform::turnOn(const GUID& setting) {
  VARIANT variant{};
  variant.vt = VT_BOOL;
  variant.boolVal = VARIANT_TRUE;
  return settings_->SetValue(&setting, &variant);
}

std::optional<std::uint32_t> EncoderTransform::number(const GUID& setting) const {
  VARIANT variant{};
  if (FAILED(settings_->GetValue(&setting, &variant))) return std::nullopt;
  const ScopeExit clear([&] { VariantClear(&variant); });
  if (variant.vt == VT_UI4 || (variant.vt == VT_I4 && variant.lVal >= 0)) return variant.ulVal;
  return std::nullopt;
}

void EncoderTransform::beginStreaming() {
  check_hr(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), "Begin encoder");
  check_hr(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), "Start encoder");
}

std::optional<MediaEventType> EncoderTransform::nextEvent() {
  ComPtr<IMFMediaEvent> event;
  const HRESULT result = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
  if (result == MF_E_NO_EVENTS_AVAILABLE) return std::nullopt;
  check_hr(result, "Encoder event");
  MediaEventType type = MEUnknown;
  check_hr(event->GetType(&type), "Encoder event type");
  HRESULT status = S_OK;
  check_hr(event->GetStatus(&status), "Encoder event status");
  check_hr(status, "Asynchronous encoder");
  return type;
}

void EncoderTransform::handleEvents(const std::function<void()>& onOutput) {
  for (int count = 0; events_ && count < kMaxEventsAtOnce; ++count) {
    const auto event = nextEvent();
    if (!event) {
      if (formatChange_.asksUnannounced(monotonic_now())) onOutput();
      return;
    }
    require(event != MEError, "Hardware encoder failed");
    if (event == METransformNeedInput)
      inputCredits_ = std::min(inputCredits_ + 1, kMaxInputCredits);
    if (event == METransformHaveOutput) onOutput();
  }
}

bool EncoderTransform::giveInput(IMFSample& sample, std::string_view step) {
  const HRESULT result = transform_->ProcessInput(0, &sample, 0);
  if (result == MF_E_NOTACCEPTING) return false;
  check_hr(result, step);
  if (inputCredits_ > 0) --inputCredits_;
  return true;
}

HRESULT EncoderTransform::takeOutput(PixelSize size, ComPtr<IMFSample>& sample) {
  MFT_OUTPUT_STREAM_INFO stream{};
  check_hr(transform_->GetOutputStreamInfo(0, &stream), "Encoder output info");
  sample.Reset();
  if (!(stream.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
    sample = make_output_sample(stream, size);
  }
  MFT_OUTPUT_DATA_BUFFER output{.pSample = sample.Get()};
  DWORD status = 0;
  const HRESULT result = transform_->ProcessOutput(0, 1, &output, &status);
  if (output.pEvents) output.pEvents->Release();
  if (!sample) sample.Attach(output.pSample);
  if (SUCCEEDED(result) && !sample) return E_POINTER;
  if (SUCCEEDED(result)) formatChange_.delivered();
  return result;
}

EncoderTransform::Drain EncoderTransform::drain(Microseconds limit,
                                                const std::function<void()>& onOutput) {
  if (FAILED(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0)) || !events_) {
    return Drain::timedOut;
  }
  try {
    for (const TimePoint deadline = monotonic_now() + limit; monotonic_now() < deadline;) {
      const auto event = nextEvent();
      if (event == METransformDrainComplete) return Drain::completed;
      if (event == METransformHaveOutput) onOutput();
      if (!event) std::this_thread::sleep_for(kDrainPollInterval);
    }
    return Drain::timedOut;
  } catch (const std::exception&) {
    return Drain::failed;
  }
}

bool EncoderTransform::shutDown() {
  const ComPtr<IMFActivate> candidate = std::exchange(candidate_, nullptr);
  if (!candidate || SUCCEEDED(candidate->ShutdownObject())) return true;
  ComPtr<IMFShutdown> shutdown;
  return SUCCEEDED(transform_.As(&shutdown)) && SUCCEEDED(shutdown->Shutdown());
}

}  // namespace pelmar
