// H.264 and HEVC decoder transforms that put real pictures into the slices of an NV12 array.
// Setting "decoder-fault": "silent" (no pictures), "full" (no need-input events), "system-memory"
// (pictures that are not textures) or "restless" (endless changes of format).
// An asynchronous one follows the page on asynchronous MFTs
// (learn.microsoft.com/en-us/windows/win32/medfound/asynchronous-mfts): "For each
// METransformHaveOutput event, the client calls ProcessOutput", "If the client calls ProcessOutput
// at any other time, the method returns E_UNEXPECTED", and "An asynchronous MFT should never return
// MF_E_TRANSFORM_NEED_MORE_INPUT from the ProcessOutput method". The synchronous one answers that
// when it holds no picture, which no page quoted here documents.
// Setting "decoder-stream-change-announced" (asynchronous): after a change of format, how the
// decoder gives the picture that waited for the new type. The change spent the announcement of that
// picture, and "An asynchronous MFT must support dynamic format changes" (same page), so by default
// (true) it announces the picture again once the new type is set, and asking for it before then is
// refused with E_UNEXPECTED. false: a decoder that announces nothing again and gives the picture
// when it is asked at any time after the new type. "and-at-once": one that announces it again but
// also gives it when asked before; its announcement then stands for a picture already taken, and
// asking on it gets E_UNEXPECTED. A number: it announces it again only that many milliseconds after
// the new type, and asking before then gets E_UNEXPECTED, as for any picture not yet announced. No
// page documents any of these variants.
// Event "decoder": one began to stream.
#include "rig/windows/stand_in/graphics/decoder.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <mutex>
#include <thread>

#include "rig/windows/stand_in/graphics/decoder_link.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/steering.h"

#define MF(name) WINE_FUNCTION("mfplat.dll", name)

namespace stand_in {
namespace {

constexpr UINT kSlices = 3;
constexpr UINT kAlignment = 16;

bool has_fault(const char* name) { return setting("decoder-fault") == name; }

UINT aligned(UINT size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

GUID guid_of(IMFAttributes* attributes, REFGUID key) {
  GUID value{};
  attributes->GetGUID(key, &value);
  return value;
}

// Any thread may call. It decodes within ProcessInput, and an asynchronous one then says so.
class Decoder : public ComObject<IMFTransform, IMFMediaEventGenerator, IMFShutdown> {
 public:
  explicit Decoder(DecoderKind kind) : kind_(kind) {
    MF(MFCreateAttributes)(&attributes_, 0);
    MF(MFCreateEventQueue)(&events_);
    if (kind.direct3d) attributes_->SetUINT32(MF_SA_D3D11_AWARE, TRUE);
    if (kind.asynchronous) attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
  }

  ~Decoder() override {
    if (kind_.asynchronous && !shutDown_) report_violation("A decoder that was never shut down");
  }

  HRESULT WINAPI GetAttributes(IMFAttributes** result) override {
    return hand_out(attributes_, result);
  }

  HRESULT WINAPI SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    const std::scoped_lock lock(mutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    UINT64 size = 0;
    if (guid_of(type, MF_MT_MAJOR_TYPE) != MFMediaType_Video ||
        guid_of(type, MF_MT_SUBTYPE) != (kind_.hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264) ||
        FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      return refuse(MF_E_INVALIDMEDIATYPE, "An incomplete decoder input type");
    }
    format_ = {.codedWidth = static_cast<UINT32>(size >> 32),
               .codedHeight = static_cast<UINT32>(size)};
    return S_OK;
  }

  // The colours are unknown until a picture has been decoded; then the format changes.
  HRESULT WINAPI GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** result) override {
    const std::scoped_lock lock(mutex_);
    if (!format_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "Output types before the input type");
    if (index > 1) return MF_E_NO_MORE_TYPES;
    MF(MFCreateMediaType)(result);
    IMFMediaType& type = **result;
    type.SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type.SetGUID(MF_MT_SUBTYPE, index == 0 ? MFVideoFormat_YV12 : MFVideoFormat_NV12);
    type.SetUINT64(MF_MT_FRAME_SIZE, UINT64{format_->codedWidth} << 32 | format_->codedHeight);
    const std::map<UINT32, UINT32> matrices = {{1, MFVideoTransferMatrix_BT709},
                                               {5, MFVideoTransferMatrix_BT601},
                                               {6, MFVideoTransferMatrix_BT601},
                                               {9, MFVideoTransferMatrix_BT2020_10}};
    if (matrices.contains(format_->matrix)) {
      type.SetUINT32(MF_MT_YUV_MATRIX, matrices.at(format_->matrix));
    }
    type.SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE,
                   format_->fullRange ? MFNominalRange_0_255 : MFNominalRange_16_235);
    return S_OK;
  }

  HRESULT WINAPI SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    const std::scoped_lock lock(mutex_);
    if (!format_)
      return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "An output type before the input type");
    if (guid_of(type, MF_MT_SUBTYPE) != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
    hasOutputType_ = true;
    if (picture_ && kind_.asynchronous) {
      const Json announced = setting("decoder-stream-change-announced", true);
      unannouncedAsk_ = announced == false || announced == "and-at-once";
      if (announced.is_number_integer()) {
        announceLate(announced.get<DWORD>());
      } else if (announced != false) {
        post(METransformHaveOutput);
      }
    }
    return S_OK;
  }

  HRESULT WINAPI GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    const std::scoped_lock lock(mutex_);
    *info = {.dwFlags = device_ ? DWORD{MFT_OUTPUT_STREAM_PROVIDES_SAMPLES} : 0};
    return S_OK;
  }

  HRESULT WINAPI ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR parameter) override {
    const std::scoped_lock lock(mutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    if (message == MFT_MESSAGE_SET_D3D_MANAGER) return bind(reinterpret_cast<IUnknown*>(parameter));
    if (message == MFT_MESSAGE_COMMAND_FLUSH) {
      picture_.reset();
      credits_ = 0;
      lateAnnouncement_ = false;
    } else if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      if (!hasOutputType_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "A stream without types");
      report("decoder", {{"interface", "media-foundation"},
                         {"codec", kind_.hevc ? "hevc" : "h264"},
                         {"asynchronous", kind_.asynchronous}});
      post(METransformNeedInput);
    }
    return S_OK;
  }

  HRESULT WINAPI ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    const std::scoped_lock lock(mutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    if (!hasOutputType_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "Decoder input without types");
    if (kind_.asynchronous && credits_-- <= 0) {
      return refuse(MF_E_NOTACCEPTING, "Decoder input without a need-input event");
    }
    if (picture_) return MF_E_NOTACCEPTING;

    ComPtr<IMFMediaBuffer> buffer;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (FAILED(sample->GetSampleTime(&time_)) ||
        FAILED(sample->ConvertToContiguousBuffer(&buffer)) ||
        FAILED(buffer->Lock(&bytes, nullptr, &length)) || length == 0) {
      return refuse(E_INVALIDARG, "Decoder input without a time or without bytes");
    }
    if (!link_) link_.emplace(kind_.hevc);
    if (!has_fault("silent")) picture_ = link_->decode({bytes, length});
    buffer->Unlock();
    post(picture_ ? METransformHaveOutput : METransformNeedInput);
    return S_OK;
  }

  HRESULT WINAPI ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* output,
                               DWORD*) override {
    const std::scoped_lock lock(mutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    if (count != 1 || output->pSample || !device_) {
      return refuse(E_INVALIDARG, "Decoder output into the caller's sample, or without a device");
    }
    if (kind_.asynchronous) {
      if (const HRESULT result = spendAnnouncement(); result != S_OK) return result;
    }
    if (!hasOutputType_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "Decoder output without types");
    if (!picture_) {
      if (kind_.asynchronous)
        return refuse(E_UNEXPECTED, "Decoder output that it did not announce");
      return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    if (picture_->format != format_ || has_fault("restless")) {
      format_ = picture_->format;
      hasOutputType_ = false;
      surfaces_.Reset();
      output->dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    MF(MFCreateSample)(&output->pSample);
    output->pSample->SetSampleTime(time_);
    output->pSample->AddBuffer(storePicture().Get());
    picture_.reset();
    post(METransformNeedInput);
    return S_OK;
  }

  HRESULT WINAPI GetEvent(DWORD flags, IMFMediaEvent** event) override {
    const HRESULT result = events_->GetEvent(flags, event);
    if (FAILED(result)) return result;
    MediaEventType type = MEUnknown;
    (*event)->GetType(&type);
    const std::scoped_lock lock(mutex_);
    if (type == METransformNeedInput) ++credits_;
    if (type == METransformHaveOutput) {
      unannouncedAsk_ = false;
      // An announcement whose picture was already asked for.
      ++(std::exchange(announcedAhead_, false) ? spentAnnouncements_ : announcedOutputs_);
    }
    return result;
  }

  HRESULT WINAPI Shutdown() override {
    const std::scoped_lock lock(mutex_);
    shutDown_ = true;
    return events_->Shutdown();
  }

  HRESULT WINAPI BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT WINAPI EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT WINAPI QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT WINAPI DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT WINAPI AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT WINAPI ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

 private:
  HRESULT checkUsable() const {
    if (shutDown_) return refuse(MF_E_SHUTDOWN, "A decoder used after its shutdown");
    UINT32 unlocked = FALSE;
    attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked);
    if (kind_.asynchronous && !unlocked) {
      return refuse(MF_E_TRANSFORM_ASYNC_LOCKED, "An asynchronous decoder that was not unlocked");
    }
    return S_OK;
  }

  HRESULT bind(IUnknown* object) {
    ComPtr<IMFDXGIDeviceManager> manager;
    HANDLE handle = nullptr;
    if (!kind_.direct3d || !object || FAILED(object->QueryInterface(IID_PPV_ARGS(&manager))) ||
        FAILED(manager->OpenDeviceHandle(&handle))) {
      return refuse(E_INVALIDARG, "A device manager without a device, or for a software decoder");
    }
    const HRESULT result = manager->GetVideoService(handle, IID_PPV_ARGS(&device_));
    manager->CloseDeviceHandle(handle);
    if (SUCCEEDED(result) && !has_video_support(device_.Get())) {
      return refuse(E_NOINTERFACE, "A decoder on a device without video support");
    }
    return result;
  }

  // S_OK when the program may ask for a picture now.
  HRESULT spendAnnouncement() {
    if (announcedOutputs_ > 0) {
      --announcedOutputs_;
      return S_OK;
    }
    if (std::exchange(unannouncedAsk_, false)) {
      announcedAhead_ = setting("decoder-stream-change-announced", true) == "and-at-once";
      return S_OK;
    }
    // The answer that the page gives to a picture asked for before its announcement.
    if (lateAnnouncement_) return E_UNEXPECTED;
    if (spentAnnouncements_ > 0) {
      --spentAnnouncements_;
      return E_UNEXPECTED;
    }
    return refuse(E_UNEXPECTED, "Decoder output without a have-output event");
  }

  // Announces the held picture again from a thread of its own, `delayMs` from now.
  void announceLate(DWORD delayMs) {
    lateAnnouncement_ = true;
    AddRef();
    std::thread([this, delayMs] {
      Sleep(delayMs);
      {
        const std::scoped_lock lock(mutex_);
        if (std::exchange(lateAnnouncement_, false) && !shutDown_) post(METransformHaveOutput);
      }
      Release();
    }).detach();
  }

  void post(MediaEventType type) {
    if (!kind_.asynchronous || (type == METransformNeedInput && has_fault("full"))) return;
    events_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr);
  }

  ComPtr<IMFMediaBuffer> storePicture() {
    const UINT width = aligned(format_->codedWidth);
    const UINT height = aligned(format_->codedHeight);
    const UINT sliceBytes = width * height * 3 / 2;
    ComPtr<IMFMediaBuffer> buffer;
    if (has_fault("system-memory")) {
      MF(MFCreateMemoryBuffer)(sliceBytes, &buffer);
      return buffer;
    }
    if (!surfaces_) surfaces_ = make_decoder_surfaces(device_.Get(), width, height, kSlices);
    slice_ = (slice_ + 1) % kSlices;
    picture_->copyTo(&yuv_surface(surfaces_.Get())->bytes[slice_ * sliceBytes], width, height);
    MF(MFCreateDXGISurfaceBuffer)(__uuidof(ID3D11Texture2D), surfaces_.Get(), slice_, FALSE,
                                  &buffer);
    return buffer;
  }

  const DecoderKind kind_;
  std::mutex mutex_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaEventQueue> events_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11Texture2D> surfaces_;
  UINT slice_ = 0;
  std::optional<DecoderLink> link_;
  std::optional<DecodedPicture::Format> format_;
  std::optional<DecodedPicture> picture_;
  LONGLONG time_ = 0;
  bool hasOutputType_ = false;
  bool shutDown_ = false;
  // Events that the program has read and not yet acted on.
  int credits_ = 0;
  int announcedOutputs_ = 0;
  // After a change of format, a decoder of a variant may be asked for the held picture
  // unannounced; with "and-at-once" its announcement of that picture is then still to be read, and
  // answered in vain.
  bool unannouncedAsk_ = false;
  bool announcedAhead_ = false;
  int spentAnnouncements_ = 0;
  // It is yet to announce the held picture again, later.
  bool lateAnnouncement_ = false;
};

}  // namespace

ComPtr<IMFTransform> make_decoder(DecoderKind kind) { return make<Decoder>(kind); }

}  // namespace stand_in
