// H.264 and HEVC encoder transforms that make real streams through the PC's codec server.
// Setting "encoder-silent": true keeps all output back. Faults "encoder-error" (an MEError event,
// or a failed ProcessInput in software) and "encoder-stream-change" (the next output is held back
// behind MF_E_TRANSFORM_STREAM_CHANGE until the program sets the output type again).
//
// A hardware encoder is asynchronous, as the page on asynchronous MFTs
// (learn.microsoft.com/en-us/windows/win32/medfound/asynchronous-mfts) has it: "If the MFT
// requires more input, it sends an METransformNeedInput event"; "For each METransformHaveOutput
// event, the client calls ProcessOutput", and "If the client calls ProcessOutput at any other
// time, the method returns E_UNEXPECTED". "An asynchronous MFT should never return
// MF_E_TRANSFORM_NEED_MORE_INPUT from the ProcessOutput method". The software one is synchronous
// and answers that when it has nothing, which no page quoted here documents.
//
// Settings, each with the documented behaviour as its default:
// - "encoder-latency" (hardware; default 0): an output is given only once this many later inputs
//   have come in, or the encoder drains, and the encoder asks for input while outputs are
//   pending. METransformNeedInput is "Sent when the MFT can accept more input" (same page).
//   CODECAPI_AVLowLatencyMode, which the program turns on, says that an encoder "is expected to"
//   give one output per input: that is the default, 0, each input's output given before the next
//   input is asked for. No page documents a driver that holds outputs back behind later inputs
//   even so; 1 to 8 model one.
// - "encoder-stream-change-announced" (hardware): after a change of format, how the encoder gives
//   the output that waited for the new type. The change spent the announcement of that output, and
//   "An asynchronous MFT must support dynamic format changes" (same page), so by default (true) it
//   announces the output again once the new type is set, and asking for it before then is refused
//   with E_UNEXPECTED. false: a driver that announces nothing again and gives the output when it is
//   asked at any time after the new type. "and-at-once": one that announces it again but also gives
//   it when asked before; its announcement then stands for an output already taken, and asking on
//   it gets E_UNEXPECTED. A number: it announces it again only that many milliseconds after the new
//   type, and asking before then gets E_UNEXPECTED, as for any output not yet announced. No page
//   documents any of these variants.
// - "encoder-header" (hardware; default "type"): when MF_MT_MPEG_SEQUENCE_HEADER appears on the
//   output type. The pages of Microsoft's own H.264 and H.265 encoders both say "After the output
//   type is set, the video encoder updates the type by adding the MF_MT_MPEG_SEQUENCE_HEADER
//   attribute": "type" does that, once the input type that the codec opens with has been set after
//   it too, which no page documents (the software one always does). "stream-change": a driver that
//   adds it only to the output type of a change of format that comes before the first output;
//   "key-frame": one that adds it only once the first key frame has been given, which carries the
//   parameter sets in its own bytes in every case. No page documents either.
// - "encoder-codes" (hardware HEVC; default "asked"): the default codes what its types say.
//   MF_MT_VIDEO_PROFILE's page on learn.microsoft.com says "If the application sets a profile
//   which the encoder does not support, the encoder shall reject the media type". "8-bit-420"
//   models a driver that breaks that rule, which no page documents: it takes a P010 or AYUV input
//   type with its Main 10 or 4:4:4 profile and codes 8-bit 4:2:0 all the same, so that only its
//   parameter sets (MF_MT_MPEG_SEQUENCE_HEADER and those in the stream) show it, and with
//   "encoder-header" they may come late.
// Event "encoder": one began to stream, with its format. Event "encoder-late": a hardware frame
// has been in the encoder for half a second and the codec server has not answered yet, with the
// milliseconds it waited before it was sent. Event "encoder-slow": a hardware frame took over half
// a second, with the milliseconds it waited for the codec server and those it took there.
#include "rig/windows/stand_in/graphics/encoder.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "rig/windows/stand_in/graphics/codec_link.h"
#include "rig/windows/stand_in/graphics/encoder_settings.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/steering.h"

__CRT_UUID_DECL(stand_in::EncoderSettings, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf,
                0x41, 0xb8, 0xda)

#define MF(name) WINE_FUNCTION("mfplat.dll", name)

namespace stand_in {
namespace {

using pelmar::Bytes;

constexpr ULONGLONG kSlowFrameMs = 500;

// The upper and lower half of a size or a ratio.
std::pair<UINT32, UINT32> pair_of(IMFAttributes* type, REFGUID key) {
  UINT64 value = 0;
  type->GetUINT64(key, &value);
  return {static_cast<UINT32>(value >> 32), static_cast<UINT32>(value)};
}

UINT32 number_of(IMFAttributes* attributes, REFGUID key) {
  UINT32 value = 0;
  attributes->GetUINT32(key, &value);
  return value;
}

GUID subtype_of(IMFMediaType* type) {
  GUID subtype{};
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  return subtype;
}

int latency_setting() {
  const Json latency = setting("encoder-latency", 0);
  return latency.is_number_integer() ? std::clamp(latency.get<int>(), 0, 8) : 0;
}

HRESULT hand_out_copy(IMFMediaType* type, IMFMediaType** copy) {
  if (!type) return MF_E_TRANSFORM_TYPE_NOT_SET;
  MF(MFCreateMediaType)(copy);
  return type->CopyAllItems(*copy);
}

struct InputFormat {
  const GUID& subtype;
  const char* name;
  DXGI_FORMAT texture;
  UINT32 hevcProfile;
  UINT bytesPerPixel;
};

const InputFormat* input_format(const GUID& subtype) {
  static const InputFormat formats[] = {{MFVideoFormat_NV12, "nv12", DXGI_FORMAT_NV12, 1, 1},
                                        {MFVideoFormat_P010, "p010", DXGI_FORMAT_P010, 2, 2},
                                        {MFVideoFormat_AYUV, "ayuv", DXGI_FORMAT_AYUV, 6, 4}};
  for (const InputFormat& format : formats) {
    if (format.subtype == subtype) return &format;
  }
  return nullptr;
}

// Any thread may call. A hardware encoder works on a thread of its own.
class Encoder
    : public ComObject<IMFTransform, IMFMediaEventGenerator, IMFShutdown, EncoderSettings> {
 public:
  explicit Encoder(EncoderKind kind) : kind_(kind) {
    MF(MFCreateAttributes)(&attributes_, 0);
    MF(MFCreateEventQueue)(&events_);
    if (!kind.hardware) return;
    attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
    attributes_->SetUINT32(MF_SA_D3D11_AWARE, TRUE);
    worker_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
  }

  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    if (kind_.hardware || (id != __uuidof(IMFMediaEventGenerator) && id != __uuidof(IMFShutdown))) {
      return ComObject::QueryInterface(id, object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT WINAPI GetAttributes(IMFAttributes** result) override {
    return hand_out(attributes_, result);
  }

  HRESULT WINAPI SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    const std::scoped_lock lock(stateMutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    const auto [width, height] = pair_of(type, MF_MT_FRAME_SIZE);
    if (subtype_of(type) != (kind_.hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264) || width == 0 ||
        height == 0 || width % 2 != 0 || height % 2 != 0 || !number_of(type, MF_MT_AVG_BITRATE) ||
        pair_of(type, MF_MT_FRAME_RATE).second == 0 || !number_of(type, MF_MT_INTERLACE_MODE)) {
      return refuse(MF_E_INVALIDMEDIATYPE, "An incomplete encoder output type");
    }
    if (std::exchange(awaitsOutputType_, false)) {
      const Json announced = setting("encoder-stream-change-announced", true);
      // The held output may be asked for without an announcement.
      unannouncedAsk_ = announced == false || announced == "and-at-once";
      if (announced.is_number_integer()) {
        announceLate(announced.get<DWORD>());
      } else if (announced != false) {
        post(METransformHaveOutput);
      }
    } else {
      exchangeNumber("bitrate", number_of(type, MF_MT_AVG_BITRATE));
    }
    ComPtr<IMFMediaType> copy;
    hand_out_copy(type, &copy);
    outputType_ = copy;
    typesSet();
    return S_OK;
  }

  HRESULT WINAPI SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    const std::scoped_lock lock(stateMutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    if (!outputType_) {
      return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "An encoder's input type before its output type");
    }
    const InputFormat* format = input_format(subtype_of(type));
    if (!encoder_accepts(kind_, subtype_of(type))) return MF_E_INVALIDMEDIATYPE;
    if (pair_of(type, MF_MT_FRAME_SIZE) != pair_of(outputType_.Get(), MF_MT_FRAME_SIZE) ||
        (kind_.hevc && number_of(outputType_.Get(), MF_MT_MPEG2_PROFILE) != format->hevcProfile)) {
      return refuse(MF_E_INVALIDMEDIATYPE, "An input type that does not fit the size or profile");
    }
    inputType_ = type;
    format_ = format;
    return openCodec();
  }

  HRESULT WINAPI GetOutputCurrentType(DWORD, IMFMediaType** type) override {
    const std::scoped_lock lock(stateMutex_);
    return hand_out_copy(outputType_.Get(), type);
  }

  HRESULT WINAPI GetInputCurrentType(DWORD, IMFMediaType** type) override {
    const std::scoped_lock lock(stateMutex_);
    return hand_out_copy(inputType_.Get(), type);
  }

  HRESULT WINAPI GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    return index == 0 ? GetOutputCurrentType(stream, type) : MF_E_NO_MORE_TYPES;
  }

  HRESULT WINAPI GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) override {
    *info = {.cbAlignment = 16};
    return S_OK;
  }

  HRESULT WINAPI GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {.dwFlags = kind_.hardware ? DWORD{MFT_OUTPUT_STREAM_PROVIDES_SAMPLES} : 0};
    return S_OK;
  }

  HRESULT WINAPI ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR parameter) override {
    const std::scoped_lock lock(stateMutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return bind(reinterpret_cast<IUnknown*>(parameter));
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        if (!format_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "A stream without media types");
        report("encoder", description_);
        streaming_ = true;
        latency_ = kind_.hardware ? latency_setting() : 0;
        askForInput();
        break;
      case MFT_MESSAGE_COMMAND_FLUSH:
        ++flushes_;
        inputs_.clear();
        outputs_.clear();
        released_ = 0;
        lateAnnouncement_ = false;
        [[fallthrough]];
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        streaming_ = false;
        credits_ = 0;
        break;
      case MFT_MESSAGE_COMMAND_DRAIN:
        streaming_ = false;
        draining_ = true;
        release();
        finishDrain();
        break;
      default:
        break;
    }
    return S_OK;
  }

  HRESULT WINAPI ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    const std::scoped_lock lock(stateMutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    if (!format_) return refuse(MF_E_TRANSFORM_TYPE_NOT_SET, "Encoder input without media types");
    if (kind_.hardware && credits_ == 0) {
      return refuse(MF_E_NOTACCEPTING, "Encoder input without a need-input event");
    }
    if (!kind_.hardware && !outputs_.empty()) return MF_E_NOTACCEPTING;
    if (device_ && is_lost(device_.Get())) return DXGI_ERROR_DEVICE_REMOVED;

    Unit unit;
    if (FAILED(sample->GetSampleTime(&unit.time))) {
      return refuse(MF_E_NO_SAMPLE_TIMESTAMP, "Encoder input without a time");
    }
    pelmar::append_big_endian<std::uint32_t>(unit.bytes, number("bitrate"));
    pelmar::append_big_endian<std::uint32_t>(unit.bytes, number("gopFrames"));
    unit.bytes.push_back(exchangeNumber("forceKeyFrame", 0) != 0);
    if (!appendPixels(*sample, unit.bytes)) {
      return refuse(E_INVALIDARG, "Encoder input of the wrong size, format or device");
    }
    if (kind_.hardware) {
      --credits_;
      unit.takenAt = GetTickCount64();
      inputs_.push_back(std::move(unit));
      changed_.notify_one();
      release();
      askForInput();
    } else if (setting("encoder-silent") != true) {
      if (!encode(unit)) return E_FAIL;
      outputs_.push_back(std::move(unit));
      release();
    }
    return S_OK;
  }

  HRESULT WINAPI ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER* output, DWORD*) override {
    const std::scoped_lock lock(stateMutex_);
    if (const HRESULT result = checkUsable(); FAILED(result)) return result;
    // As ProcessOutput documents: "You must set the media type on one or more streams".
    if (awaitsOutputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (kind_.hardware) {
      if (const HRESULT result = spendAnnouncement(); result != S_OK) return result;
      if (outputs_.empty() || released_ == 0) {
        return refuse(E_UNEXPECTED, "Encoder output that it did not announce");
      }
    } else if (outputs_.empty()) {
      // Only a synchronous transform answers so.
      return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    if (kind_.hardware == (output->pSample != nullptr)) {
      return refuse(E_INVALIDARG, "An output sample from the wrong side");
    }
    const bool headerByChange = !headerGiven_ && headerPlace_ == "stream-change";
    if (headerByChange || take_fault("encoder-stream-change")) {
      if (headerByChange) giveHeader();
      awaitsOutputType_ = true;
      output->dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    const bool key = outputs_.front().bytes[0] != 0;
    const HRESULT result = fill(outputs_.front(), output->pSample);
    outputs_.pop_front();
    --released_;
    if (key && !headerGiven_) giveHeader();
    askForInput();
    finishDrain();
    return result;
  }

  HRESULT WINAPI Shutdown() override {
    const std::scoped_lock lock(stateMutex_);
    shutDown_ = true;
    return events_->Shutdown();
  }

  HRESULT WINAPI GetEvent(DWORD flags, IMFMediaEvent** event) override {
    return noted(events_->GetEvent(flags, event), event);
  }
  HRESULT WINAPI BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    return events_->BeginGetEvent(callback, state);
  }
  HRESULT WINAPI EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    return noted(events_->EndGetEvent(result, event), event);
  }
  HRESULT WINAPI QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                            const PROPVARIANT* value) override {
    return events_->QueueEventParamVar(type, extended, status, value);
  }

  HRESULT WINAPI GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT WINAPI DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT WINAPI AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT WINAPI ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

 private:
  // A message to the codec server, and later its answer.
  struct Unit {
    LONGLONG time = 0;
    ULONGLONG takenAt = 0;
    Bytes bytes;
  };

  HRESULT checkUsable() {
    if (shutDown_) return refuse(MF_E_SHUTDOWN, "An encoder used after its shutdown");
    if (kind_.hardware && !number_of(attributes_.Get(), MF_TRANSFORM_ASYNC_UNLOCK)) {
      return refuse(MF_E_TRANSFORM_ASYNC_LOCKED, "An asynchronous encoder that was not unlocked");
    }
    return S_OK;
  }

  HRESULT bind(IUnknown* object) {
    if (!kind_.hardware) return E_NOTIMPL;
    device_.Reset();
    if (!object) return S_OK;
    ComPtr<IMFDXGIDeviceManager> manager;
    HANDLE handle = nullptr;
    if (FAILED(object->QueryInterface(IID_PPV_ARGS(&manager))) ||
        FAILED(manager->OpenDeviceHandle(&handle))) {
      return refuse(E_INVALIDARG, "A device manager without a device");
    }
    const HRESULT result = manager->GetVideoService(handle, IID_PPV_ARGS(&device_));
    manager->CloseDeviceHandle(handle);
    return result;
  }

  HRESULT openCodec() {
    std::tie(width_, height_) = pair_of(outputType_.Get(), MF_MT_FRAME_SIZE);
    const auto [frames, seconds] = pair_of(outputType_.Get(), MF_MT_FRAME_RATE);
    description_ = {{"codec", kind_.hevc ? "hevc" : "h264"},
                    {"hardware", kind_.hardware},
                    {"input", format_->name},
                    {"width", width_},
                    {"height", height_},
                    {"fps", frames / seconds},
                    {"bitrate", number("bitrate")},
                    {"pq", number_of(outputType_.Get(), MF_MT_TRANSFER_FUNCTION) == 15}};
    if (kind_.hardware && format_->texture != DXGI_FORMAT_NV12 &&
        setting("encoder-codes", "asked") == "8-bit-420") {
      description_["coded"] = "nv12";
    }
    const std::scoped_lock lock(codecMutex_);
    auto header = codec_.emplace().exchange(pelmar::bytes_of(description_.dump()));
    if (!header) return refuse(E_FAIL, "The codec server could not open the encoder");
    header_ = std::move(*header);
    // The software one stands for Microsoft's own.
    headerPlace_ = kind_.hardware ? setting("encoder-header", "type").get<std::string>() : "type";
    headerGiven_ = false;
    if (headerPlace_ == "type") giveHeader();
    return S_OK;
  }

  void giveHeader() {
    headerGiven_ = true;
    outputType_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header_.data(),
                         static_cast<UINT32>(header_.size()));
  }

  // Each have-output event that the program has read lets it ask for one output.
  HRESULT noted(HRESULT result, IMFMediaEvent** event) {
    MediaEventType type = MEUnknown;
    if (SUCCEEDED(result) && SUCCEEDED((*event)->GetType(&type)) && type == METransformHaveOutput) {
      const std::scoped_lock lock(stateMutex_);
      unannouncedAsk_ = false;
      // An announcement whose output was already asked for.
      ++(std::exchange(announcedAhead_, false) ? spentAnnouncements_ : outputPermits_);
    }
    return result;
  }

  // S_OK when the program may ask for an output now.
  HRESULT spendAnnouncement() {
    if (outputPermits_ > 0) {
      --outputPermits_;
      return S_OK;
    }
    if (std::exchange(unannouncedAsk_, false)) {
      announcedAhead_ = setting("encoder-stream-change-announced", true) == "and-at-once";
      return S_OK;
    }
    // The answer that the page gives to an output asked for before its announcement.
    if (lateAnnouncement_) return E_UNEXPECTED;
    if (spentAnnouncements_ > 0) {
      --spentAnnouncements_;
      return E_UNEXPECTED;
    }
    return refuse(E_UNEXPECTED, "Encoder output without a have-output event");
  }

  // Announces the held output again from a thread of its own, `delayMs` from now.
  void announceLate(DWORD delayMs) {
    lateAnnouncement_ = true;
    AddRef();
    std::thread([this, delayMs] {
      Sleep(delayMs);
      {
        const std::scoped_lock lock(stateMutex_);
        if (std::exchange(lateAnnouncement_, false) && !shutDown_) post(METransformHaveOutput);
      }
      Release();
    }).detach();
  }

  bool appendPixels(IMFSample& sample, Bytes& message) const {
    const std::size_t rowBytes = std::size_t{width_} * format_->bytesPerPixel;
    const std::size_t rows = format_->texture == DXGI_FORMAT_AYUV ? height_ : height_ * 3 / 2;
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFDXGIBuffer> onGpu;
    if (FAILED(sample.GetBufferByIndex(0, &buffer))) return false;
    if (FAILED(buffer.As(&onGpu))) {
      BYTE* data = nullptr;
      DWORD length = 0;
      buffer->Lock(&data, nullptr, &length);
      pelmar::append(message, {data, length});
      buffer->Unlock();
      return length == rowBytes * rows;
    }

    ComPtr<ID3D11Texture2D> texture;
    onGpu->GetResource(IID_PPV_ARGS(&texture));
    const auto surface = yuv_surface(texture.Get());
    if (!surface || device_of(texture.Get()).Get() != device_.Get() ||
        surface->description.Format != format_->texture || surface->description.Width != width_ ||
        surface->description.Height != height_) {
      return false;
    }
    message.reserve(message.size() + rowBytes * rows);
    for (std::size_t row = 0; row < rows; ++row) {
      pelmar::append(message, {&surface->bytes[row * surface->pitch], rowBytes});
    }
    return true;
  }

  bool encode(Unit& unit, unsigned patience = 0, const std::function<void()>& onLate = {}) {
    const std::scoped_lock lock(codecMutex_);
    auto answer =
        take_fault("encoder-error") ? std::nullopt : codec_->exchange(unit.bytes, patience, onLate);
    if (answer) unit.bytes = std::move(*answer);
    return answer.has_value();
  }

  void work(const std::stop_token& stop) {
    std::unique_lock lock(stateMutex_);
    while (changed_.wait(lock, stop, [&] { return !inputs_.empty(); }) && !stop.stop_requested()) {
      Unit unit = inputs_.front();
      const int flushes = flushes_;
      lock.unlock();
      while (setting("encoder-silent") == true && !stop.stop_requested()) Sleep(10);
      const ULONGLONG sent = GetTickCount64();
      // Told while it is still awaited: a watchdog may give up on the encoder before it is back.
      const bool encoded = encode(
          unit, static_cast<unsigned>(kSlowFrameMs - std::min(sent - unit.takenAt, kSlowFrameMs)),
          [&] { report("encoder-late", {{"waited", sent - unit.takenAt}}); });
      if (const ULONGLONG done = GetTickCount64(); done - unit.takenAt > kSlowFrameMs) {
        report("encoder-slow", {{"waited", sent - unit.takenAt}, {"encoding", done - sent}});
      }
      lock.lock();
      if (flushes != flushes_) continue;
      inputs_.pop_front();
      if (!encoded) {
        post(MEError, E_FAIL);
        continue;
      }
      outputs_.push_back(std::move(unit));
      release();
    }
  }

  // Announces the outputs whose later inputs have come in: each waits for `latency_` of them.
  void release() {
    const std::size_t encoded = outputs_.size();
    // Inputs that came in after the newest output, and those behind it at the codec server.
    const std::size_t later = inputs_.size();
    for (std::size_t index = released_; index < encoded; ++index) {
      const std::size_t after = encoded - 1 - index + later;
      if (!draining_ && after < static_cast<std::size_t>(latency_)) break;
      ++released_;
      post(METransformHaveOutput);
    }
  }

  static HRESULT fill(const Unit& unit, IMFSample*& sample) {
    const auto length = static_cast<DWORD>(unit.bytes.size() - 1);
    ComPtr<IMFMediaBuffer> buffer;
    if (!sample) {
      MF(MFCreateSample)(&sample);
      MF(MFCreateMemoryBuffer)(length, &buffer);
      sample->AddBuffer(buffer.Get());
    }
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || FAILED(buffer->SetCurrentLength(length))) {
      return refuse(MF_E_BUFFERTOOSMALL, "An output buffer that is missing or too small");
    }
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::copy_n(&unit.bytes[1], length, data);
    buffer->Unlock();
    sample->SetUINT32(MFSampleExtension_CleanPoint, unit.bytes[0]);
    return sample->SetSampleTime(unit.time);
  }

  // Asks for as many inputs as it can hold: its latency and one more.
  void askForInput() {
    if (!kind_.hardware || !streaming_) return;
    while (static_cast<int>(inputs_.size() + outputs_.size()) + credits_ < latency_ + 1) {
      ++credits_;
      post(METransformNeedInput);
    }
  }

  void finishDrain() {
    if (!draining_ || !inputs_.empty() || !outputs_.empty()) return;
    draining_ = false;
    post(METransformDrainComplete);
  }

  void post(MediaEventType type, HRESULT status = S_OK) {
    if (kind_.hardware) QueueEvent(type, GUID_NULL, status, nullptr);
  }

  const EncoderKind kind_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaEventQueue> events_;

  // Taken before codecMutex_.
  std::mutex stateMutex_;
  std::condition_variable_any changed_;
  ComPtr<ID3D11Device> device_;
  ComPtr<IMFMediaType> inputType_;
  ComPtr<IMFMediaType> outputType_;
  const InputFormat* format_ = nullptr;
  UINT32 width_ = 0;
  UINT32 height_ = 0;
  Json description_;
  std::deque<Unit> inputs_;
  // The first `released_` of them have been announced.
  std::deque<Unit> outputs_;
  std::size_t released_ = 0;
  int latency_ = 0;
  int credits_ = 0;
  // Have-output events read and not yet answered.
  int outputPermits_ = 0;
  // After a change of format, a driver of a variant may be asked for the held output unannounced;
  // with "and-at-once" its announcement of that output is then still to be read, and answered in
  // vain.
  bool unannouncedAsk_ = false;
  bool announcedAhead_ = false;
  int spentAnnouncements_ = 0;
  // It is yet to announce the held output again, later.
  bool lateAnnouncement_ = false;
  int flushes_ = 0;
  bool streaming_ = false;
  bool draining_ = false;
  bool awaitsOutputType_ = false;
  bool shutDown_ = false;
  pelmar::Bytes header_;
  std::string headerPlace_;
  bool headerGiven_ = false;

  std::mutex codecMutex_;
  std::optional<CodecLink> codec_;
  std::jthread worker_;
};

}  // namespace

bool encoder_accepts(EncoderKind kind, const GUID& inputSubtype) {
  return kind.hevc && kind.hardware ? input_format(inputSubtype) != nullptr
                                    : inputSubtype == MFVideoFormat_NV12;
}

ComPtr<IMFTransform> make_encoder(EncoderKind kind) { return make<Encoder>(kind).Get(); }

}  // namespace stand_in
