#include "video/encode/encoder_candidates.h"

#include <charconv>
#include <optional>

#include "base/check.h"
#include "base/text.h"
#include "base/unicode.h"
#include "capture/gpu_device.h"
#include "display/display_topology.h"

// MinGW's headers lack this function and the attribute below.
extern "C" HRESULT WINAPI MFTEnum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                   const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes,
                                   IMFActivate*** found, UINT32* count);

namespace pelmar {
namespace {

constexpr GUID MFT_ENUM_ADAPTER_LUID = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

constexpr UINT32 kHardwareFlags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;

// With `filter` it asks through MFTEnum2.
HRESULT enumerate(UINT32 flags, const GUID& input, const GUID& output, IMFAttributes* filter,
                  EncoderCandidates& candidates) {
  const MFT_REGISTER_TYPE_INFO from{MFMediaType_Video, input};
  const MFT_REGISTER_TYPE_INFO to{MFMediaType_Video, output};
  ComMemory<IMFActivate**> found;
  UINT32 count = 0;
  const HRESULT result =
      filter ? MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, flags, &from, &to, filter, found.put(), &count)
             : MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &from, &to, found.put(), &count);
  for (UINT32 index = 0; SUCCEEDED(result) && index < count; ++index) {
    candidates.emplace_back().Attach(found.get()[index]);
  }
  return result;
}

ComPtr<IDXGIAdapter> adapter_of(ID3D11Device& device, DXGI_ADAPTER_DESC& description) {
  ComPtr<IDXGIDevice> dxgi;
  check_hr(device.QueryInterface(IID_PPV_ARGS(&dxgi)), "Get encoder DXGI device");
  ComPtr<IDXGIAdapter> adapter;
  check_hr(dxgi->GetAdapter(&adapter), "Get encoder adapter");
  check_hr(adapter->GetDesc(&description), "Get encoder adapter identity");
  return adapter;
}

// From an attribute such as "VEN_10DE".
std::optional<UINT> vendor_of(IMFActivate& candidate) {
  wchar_t buffer[9] = {};
  if (FAILED(candidate.GetString(MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, buffer, 9, nullptr))) {
    return std::nullopt;
  }
  const std::string text = ascii_lower(wide_to_utf8(buffer));
  if (!text.starts_with("ven_") || !is_lower_hex(text.substr(4), 4)) return std::nullopt;
  UINT vendor = 0;
  std::from_chars(text.data() + 4, text.data() + text.size(), vendor, 16);
  return vendor;
}

bool may_belong_to(IMFActivate& candidate, const DXGI_ADAPTER_DESC& adapter) {
  LUID luid{};
  UINT32 size = 0;
  if (SUCCEEDED(candidate.GetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<UINT8*>(&luid),
                                  sizeof luid, &size)) &&
      size == sizeof luid) {
    return same_adapter(luid, adapter.AdapterLuid);
  }
  return adapter.VendorId == 0 ||
         vendor_of(candidate).value_or(adapter.VendorId) == adapter.VendorId;
}

}  // namespace

EncoderCandidates hardware_encoders(ID3D11Device& device, const GUID& input, const GUID& output,
                                    std::string_view step) {
  DXGI_ADAPTER_DESC adapter{};
  adapter_of(device, adapter);
  ComPtr<IMFAttributes> filter;
  check_hr(MFCreateAttributes(&filter, 1), "Encoder enumeration attributes");
  check_hr(filter->SetBlob(MFT_ENUM_ADAPTER_LUID,
                           reinterpret_cast<const UINT8*>(&adapter.AdapterLuid), sizeof(LUID)),
           "Select encoder adapter");

  EncoderCandidates candidates;
  const HRESULT result = enumerate(kHardwareFlags, input, output, filter.Get(), candidates);
  if (!candidates.empty()) return candidates;
  if (is_device_loss(result)) check_hr(result, step);

  // Some drivers register their encoder without saying which adapter it is for.
  check_hr(device.GetDeviceRemovedReason(), step);
  check_hr(enumerate(kHardwareFlags, input, output, nullptr, candidates), step);
  std::erase_if(candidates,
                [&](const auto& found) { return !may_belong_to(*found.Get(), adapter); });
  return candidates;
}

EncoderCandidates software_encoders(const GUID& input, const GUID& output) {
  EncoderCandidates candidates;
  check_hr(enumerate(MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER, input, output, nullptr,
                     candidates),
           "Enumerate software video");
  return candidates;
}

std::vector<ComPtr<IDXGIAdapter1>> other_hardware_adapters(ID3D11Device& device) {
  DXGI_ADAPTER_DESC own{};
  ComPtr<IDXGIFactory1> factory;
  ignore_failure([&] { adapter_of(device, own)->GetParent(IID_PPV_ARGS(&factory)); });
  std::vector<ComPtr<IDXGIAdapter1>> others;
  for (UINT index = 0; factory; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(index, &adapter))) break;
    DXGI_ADAPTER_DESC1 found{};
    if (SUCCEEDED(adapter->GetDesc1(&found)) && !(found.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) &&
        !same_adapter(found.AdapterLuid, own.AdapterLuid)) {
      others.push_back(adapter);
    }
  }
  return others;
}

}  // namespace pelmar
