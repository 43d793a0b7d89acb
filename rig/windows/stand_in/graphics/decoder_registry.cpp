// How a program finds the decoders of decoder.cpp, in place of Wine's own.
// Setting "decoders": a list of "h264" and "hevc", each also with "-async" or "-software" after it.
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <algorithm>
#include <array>

#include "rig/windows/stand_in/graphics/decoder.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr GUID kKindKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 1, 1}};
constexpr GUID kDecoderKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 1, 2}};
constexpr UINT kMaxSide = 4096;
// The table holds 3 methods of IUnknown, 30 of IMFAttributes and 3 of IMFActivate; a shorter copy
// would cut off the ones replaced below.
constexpr std::size_t kActivateMethods = 36;

// The first call builds the decoder from the kind stored on the activation and keeps it there as
// an attribute. Later calls hand out that same decoder until shut_down_object removes it.
HRESULT WINAPI activate_object(IMFActivate* activation, REFIID id, void** object) {
  if (FAILED(activation->GetItem(kDecoderKey, nullptr))) {
    DecoderKind kind;
    activation->GetBlob(kKindKey, reinterpret_cast<UINT8*>(&kind), sizeof kind, nullptr);
    activation->SetUnknown(kDecoderKey, make_decoder(kind).Get());
  }
  return activation->GetUnknown(kDecoderKey, id, object);
}

// Deleting the item drops the activation's reference, so the next activation builds a fresh
// decoder. When nothing was activated there is nothing to shut down, and the answer is still S_OK.
HRESULT WINAPI shut_down_object(IMFActivate* activation) {
  ComPtr<IMFShutdown> decoder;
  if (SUCCEEDED(activation->GetUnknown(kDecoderKey, IID_PPV_ARGS(&decoder)))) decoder->Shutdown();
  activation->DeleteItem(kDecoderKey);
  return S_OK;
}

// The object is Wine's, with a method table of its own: the encoders patch the shared one.
IMFActivate* make_activation(DecoderKind kind) {
  IMFActivate* activation = nullptr;
  WINE_FUNCTION("mfplat.dll", MFCreateTransformActivate)(&activation);
  void**& table = *reinterpret_cast<void***>(activation);
  // Copied once, from the first activation, before its table pointer is changed. It is static
  // because each activation made here keeps pointing to it after this function returns.
  static auto methods = [&] {
    std::array<void*, kActivateMethods> copy;
    std::copy_n(table, copy.size(), copy.begin());
    return copy;
  }();
  table = methods.data();
  decltype(activate_object)* wineActivate = nullptr;
  decltype(shut_down_object)* wineShutDown = nullptr;
  replace_method(activation, &IMFActivate::ActivateObject, activate_object, wineActivate);
  replace_method(activation, &IMFActivate::ShutdownObject, shut_down_object, wineShutDown);
  // The kind travels as raw bytes, which works because it holds only bools and is read back in the
  // same process.
  activation->SetBlob(kKindKey, reinterpret_cast<const UINT8*>(&kind), sizeof kind);
  return activation;
}

decltype(MFTEnumEx)* otherEnumEx;
HRESULT WINAPI enum_ex(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                       const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** list, UINT32* count) {
  if (category != MFT_CATEGORY_VIDEO_DECODER) {
    return (otherEnumEx ? otherEnumEx : WINE_FUNCTION("mfplat.dll", MFTEnumEx))(
        category, flags, input, output, list, count);
  }
  // By default the software decoders come first, so a program that takes the first entry without
  // checking for Direct3D gets one that refuses its device manager.
  const Json names = setting("decoders", {"h264-software", "hevc-software", "h264", "hevc"});
  *list = static_cast<IMFActivate**>(CoTaskMemAlloc(names.size() * sizeof(IMFActivate*)));
  *count = 0;
  for (const std::string name : names) {
    // "hevc-async" gives HEVC, asynchronous, with Direct3D; "h264-software" gives H.264,
    // synchronous, without it.
    const DecoderKind kind{name.starts_with("hevc"), name.ends_with("async"),
                           !name.ends_with("software")};
    const GUID& codec = kind.hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264;
    // Asynchronous decoders are listed only under the hardware flag, the others only under the
    // synchronous one. With the default names, the synchronous flag and HEVC input, the list is
    // "hevc-software", then "hevc". The output type is not looked at.
    if ((flags & (kind.asynchronous ? MFT_ENUM_FLAG_HARDWARE : MFT_ENUM_FLAG_SYNCMFT)) != 0 &&
        (!input || input->guidSubtype == codec)) {
      (*list)[(*count)++] = make_activation(kind);
    }
  }
  return S_OK;
}

// Too large a size is an answer, not an error: 4096 by 2160 gives one configuration, 4097 by 2160
// gives none, both with S_OK.
HRESULT WINAPI count_configurations(ID3D11VideoDevice*, const D3D11_VIDEO_DECODER_DESC* wanted,
                                    UINT* count) {
  if (wanted->OutputFormat != DXGI_FORMAT_NV12 || !wanted->SampleWidth || !wanted->SampleHeight ||
      (wanted->Guid != D3D11_DECODER_PROFILE_H264_VLD_NOFGT &&
       wanted->Guid != D3D11_DECODER_PROFILE_HEVC_VLD_MAIN)) {
    return refuse(E_INVALIDARG, "A decoder profile or format that the rig does not have");
  }
  *count = wanted->SampleWidth <= kMaxSide && wanted->SampleHeight <= kMaxSide;
  return S_OK;
}

// An unknown profile fails, while a known one with another format than NV12 succeeds and reports
// FALSE.
HRESULT WINAPI check_format(ID3D11VideoDevice*, const GUID* profile, DXGI_FORMAT format,
                            BOOL* supported) {
  if (*profile != D3D11_DECODER_PROFILE_H264_VLD_NOFGT &&
      *profile != D3D11_DECODER_PROFILE_HEVC_VLD_MAIN) {
    return E_INVALIDARG;
  }
  *supported = format == DXGI_FORMAT_NV12;
  return S_OK;
}

void install() { otherEnumEx = replace_import("MFTEnumEx", enum_ex); }

const Facility facility(install);

}  // namespace

// A device without the video interface is left as it is. Wine's own methods are not kept, since
// the replacements answer without calling them.
void add_decoder_profiles(ID3D11Device* device) {
  ComPtr<ID3D11VideoDevice> video;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&video)))) return;
  decltype(count_configurations)* wineCount = nullptr;
  replace_method(video.Get(), &ID3D11VideoDevice::GetVideoDecoderConfigCount, count_configurations,
                 wineCount);
  decltype(check_format)* wineCheck = nullptr;
  replace_method(video.Get(), &ID3D11VideoDevice::CheckVideoDecoderFormat, check_format, wineCheck);
}

}  // namespace stand_in
