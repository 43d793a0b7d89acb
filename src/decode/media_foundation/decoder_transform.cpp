#include "decode/media_foundation/decoder_transform.h"

#include <mferror.h>

#include <vector>

#include "base/check.h"
#include "decode/viewer_decoder.h"

namespace pelmar {
namespace {

constexpr UINT32 kHevcMainProfile = 1;
constexpr UINT32 kEveryKindOfTransform = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT |
                                         MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_FIELDOFUSE |
                                         MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_TRANSCODE_ONLY |
                                         MFT_ENUM_FLAG_SORTANDFILTER;

const GUID& subtype_of(VideoCodec codec) {
  return codec == VideoCodec::h264 ? MFVideoFormat_H264 : MFVideoFormat_HEVC;
}

// 0 when it is absent.
UINT32 number_of(IMFAttributes& attributes, const GUID& key) {
  UINT32 value = 0;
  return SUCCEEDED(attributes.GetUINT32(key, &value)) ? value : 0;
}

std::vector<ComPtr<IMFActivate>> list_decoders(VideoCodec codec) {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, subtype_of(codec)};
  ComMemory<IMFActivate**> found;
  UINT32 count = 0;
  check_hr(MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, kEveryKindOfTransform, &input, nullptr,
                     found.put(), &count),
           "Enumerate viewer HEVC decoders");
  std::vector<ComPtr<IMFActivate>> decoders(count);
  for (UINT32 index = 0; index < count; ++index) {
    *decoders[index].GetAddressOf() = found.get()[index];
  }
  return decoders;
}

ComPtr<IMFMediaType> input_type(const DecoderTransform::Stream& stream) {
  ComPtr<IMFMediaType> type;
  check_hr(MFCreateMediaType(&type), "Create viewer decoder input");
  check_hr(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "Viewer input type");
  check_hr(type->SetGUID(MF_MT_SUBTYPE, subtype_of(stream.codec)), "Viewer input codec");
  if (stream.codec == VideoCodec::hevc) {
    check_hr(type->SetUINT32(MF_MT_MPEG2_PROFILE, kHevcMainProfile), "Viewer HEVC Main profile");
  }
  check_hr(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
           "Viewer progressive video");
  check_hr(MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, stream.codedSize.width,
                              stream.codedSize.height),
           "Viewer input dimensions");
  check_hr(type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, stream.sequenceHeader.data(),
                         static_cast<UINT32>(stream.sequenceHeader.size())),
           "Viewer input parameters");
  return type;
}

ComPtr<IMFMediaType> set_nv12_output(IMFTransform& transform) {
  for (DWORD index = 0;; ++index) {
    ComPtr<IMFMediaType> type;
    const HRESULT result = transform.GetOutputAvailableType(0, index, &type);
    require(result != MF_E_NO_MORE_TYPES, "Missing viewer decoder NV12 output");
    check_hr(result, "Enumerate viewer decoder output");
    GUID subtype{};
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12 &&
        SUCCEEDED(transform.SetOutputType(0, type.Get(), 0))) {
      return type;
    }
  }
}

ColourMatrix matrix_of(IMFMediaType& type) {
  switch (number_of(type, MF_MT_YUV_MATRIX)) {
    case MFVideoTransferMatrix_BT601:
      return ColourMatrix::bt601;
    case MFVideoTransferMatrix_BT2020_10:
    case MFVideoTransferMatrix_BT2020_12:
      return ColourMatrix::bt2020;
    default:
      return ColourMatrix::bt709;
  }
}

}  // namespace

std::unique_ptr<DecoderTransform> DecoderTransform::open(IMFDXGIDeviceManager& manager,
                                                         const Stream& stream) {
  for (const auto& activation : list_decoders(stream.codec)) {
    try {
      auto candidate = std::make_unique<DecoderTransform>(activation);
      candidate->start(manager, stream);
      return candidate;
    } catch (const std::runtime_error&) {
      // The list holds software decoders and those of other adapters too.
      continue;
    }
  }
  throw ViewerHEVCUnavailable("No D3D11 HEVC decoder accepted the viewer stream");
}

DecoderTransform::~DecoderTransform() {
  events_.Reset();
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }
  transform_.Reset();
  activation_->ShutdownObject();
}

void DecoderTransform::start(IMFDXGIDeviceManager& manager, const Stream& stream) {
  check_hr(activation_->ActivateObject(IID_PPV_ARGS(&transform_)), "Open viewer HEVC decoder");
  ComPtr<IMFAttributes> attributes;
  check_hr(transform_->GetAttributes(&attributes), "Viewer decoder attributes");
  require(number_of(*attributes.Get(), MF_SA_D3D11_AWARE) != 0, "Decoder lacks D3D11 support");
  if (number_of(*attributes.Get(), MF_TRANSFORM_ASYNC) != 0) {
    check_hr(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE), "Unlock viewer decoder");
    check_hr(transform_.As(&events_), "Viewer decoder events");
  }
  // A decoder that refuses this still works, a few frames later.
  attributes->SetUINT32(MF_LOW_LATENCY, TRUE);

  check_hr(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                      reinterpret_cast<ULONG_PTR>(&manager)),
           "Bind viewer decoder to adapter");
  check_hr(transform_->SetInputType(0, input_type(stream).Get(), 0), "Set viewer decoder input");
  selectOutputType();
  check_hr(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
           "Begin viewer decoder");
  check_hr(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
           "Start viewer decoder");
}

void DecoderTransform::selectOutputType() {
  const auto type = set_nv12_output(transform());
  MFT_OUTPUT_STREAM_INFO info{};
  check_hr(transform_->GetOutputStreamInfo(0, &info), "Viewer decoder allocation");
  require((info.dwFlags &
           (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0,
          "Viewer decoder cannot supply GPU samples");
  colour_ = {.fullRange = number_of(*type.Get(), MF_MT_VIDEO_NOMINAL_RANGE) == MFNominalRange_0_255,
             .matrix = matrix_of(*type.Get())};
}

}  // namespace pelmar
