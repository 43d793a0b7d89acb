// How a program finds the encoders of encoder.cpp, in place of Wine's own.
// Setting "encoders": which of "h264", "hevc", "h264-software" and "hevc-software" the PC has.
// Fault "encoder-activation".
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <algorithm>

#include "rig/windows/stand_in/graphics/encoder.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

// Answers searches for video encoders with activation objects built from the "encoders" setting,
// and passes searches in other categories on. install puts enum_ex and enum_2 in place of two
// imports, and both lead to list_encoders, which calls make_activation for each name that fits the
// search. An activation carries its own EncoderKind and, once activated, its encoder as
// attributes, so the replaced ActivateObject and ShutdownObject need no table beside the object
// itself.
extern "C" HRESULT WINAPI MFTEnum2(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*,
                                   const MFT_REGISTER_TYPE_INFO*, IMFAttributes*, IMFActivate***,
                                   UINT32*);

namespace stand_in {
namespace {

// The activation objects are Wine's. These attributes mark ours and hold what they activated.
constexpr GUID kKindKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 0, 3}};
constexpr GUID kEncoderKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 0, 4}};

HRESULT(WINAPI* wineActivate)(IMFActivate*, REFIID, void**);
HRESULT WINAPI activate_object(IMFActivate* activation, REFIID id, void** object) {
  EncoderKind kind;
  // Without a readable kind the object did not come from make_activation, so the call goes on to
  // wineActivate unchanged.
  if (FAILED(
          activation->GetBlob(kKindKey, reinterpret_cast<UINT8*>(&kind), sizeof kind, nullptr))) {
    return wineActivate(activation, id, object);
  }
  // The fault comes before the encoder is made, so a failed activation stores nothing.
  if (take_fault("encoder-activation")) return MF_E_HW_MFT_FAILED_START_STREAMING;
  // The first activation makes the encoder and later ones return the same one, until
  // shut_down_object deletes the item.
  if (FAILED(activation->GetItem(kEncoderKey, nullptr))) {
    activation->SetUnknown(kEncoderKey, make_encoder(kind).Get());
  }
  return activation->GetUnknown(kEncoderKey, id, object);
}

HRESULT(WINAPI* wineShutDown)(IMFActivate*);
HRESULT WINAPI shut_down_object(IMFActivate* activation) {
  ComPtr<IMFShutdown> encoder;
  if (SUCCEEDED(activation->GetUnknown(kEncoderKey, IID_PPV_ARGS(&encoder)))) encoder->Shutdown();
  // Deleting the item drops the reference held here and lets the next ActivateObject make a fresh
  // encoder.
  activation->DeleteItem(kEncoderKey);
  return wineShutDown(activation);
}

IMFActivate* make_activation(EncoderKind kind, const std::string& name) {
  IMFActivate* activation = nullptr;
  WINE_FUNCTION("mfplat.dll", MFCreateTransformActivate)(&activation);
  replace_method(activation, &IMFActivate::ActivateObject, activate_object, wineActivate);
  replace_method(activation, &IMFActivate::ShutdownObject, shut_down_object, wineShutDown);
  // The kind is stored as raw bytes and read back with the same size, so EncoderKind must stay
  // trivially copyable.
  activation->SetBlob(kKindKey, reinterpret_cast<const UINT8*>(&kind), sizeof kind);
  activation->SetString(MFT_FRIENDLY_NAME_Attribute,
                        (L"Rig encoder " + std::wstring(name.begin(), name.end())).c_str());
  if (kind.hardware) activation->SetString(MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, L"VEN_10DE");
  return activation;
}

// The array has room for every configured name, but count covers only those that fit, so a search
// without a match still returns S_OK with a count of zero.
HRESULT list_encoders(UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                      const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** list, UINT32* count) {
  const Json names = setting("encoders", {"h264", "hevc", "h264-software", "hevc-software"});
  *list = static_cast<IMFActivate**>(CoTaskMemAlloc(names.size() * sizeof(IMFActivate*)));
  *count = 0;
  for (const std::string name : names) {
    // "hevc-software" gives {true, false} and "h264" gives {false, true}. A name that does not
    // start with "hevc" counts as H.264.
    const EncoderKind kind{name.starts_with("hevc"), !name.ends_with("software")};
    const GUID& codec = kind.hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264;
    // A kind is listed only if the caller's flags ask for it, so flags of zero find nothing. A
    // null input or output type sets no limit.
    if ((flags & (kind.hardware ? MFT_ENUM_FLAG_HARDWARE : MFT_ENUM_FLAG_SYNCMFT)) != 0 &&
        (!input || encoder_accepts(kind, input->guidSubtype)) &&
        (!output || output->guidSubtype == codec)) {
      (*list)[(*count)++] = make_activation(kind, name);
    }
  }
  return S_OK;
}

decltype(MFTEnumEx)* otherEnumEx;
HRESULT WINAPI enum_ex(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                       const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** list, UINT32* count) {
  if (category == MFT_CATEGORY_VIDEO_ENCODER) {
    return list_encoders(flags, input, output, list, count);
  }
  // Without an earlier replacement to call, the search goes to mfplat.dll directly.
  return (otherEnumEx ? otherEnumEx : WINE_FUNCTION("mfplat.dll", MFTEnumEx))(
      category, flags, input, output, list, count);
}

// The PC has one adapter, so the attributes that choose one change nothing.
decltype(MFTEnum2)* otherEnum2;
HRESULT WINAPI enum_2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                      const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes,
                      IMFActivate*** list, UINT32* count) {
  if (category == MFT_CATEGORY_VIDEO_ENCODER) {
    return list_encoders(flags, input, output, list, count);
  }
  return (otherEnum2 ? otherEnum2 : WINE_FUNCTION("mfplat.dll", MFTEnum2))(
      category, flags, input, output, attributes, list, count);
}

void install() {
  otherEnumEx = replace_import("MFTEnumEx", enum_ex);
  otherEnum2 = replace_import("MFTEnum2", enum_2);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
