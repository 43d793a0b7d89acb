#include "rig/windows/stand_in/graphics/encoder_settings.h"

#include <codecapi.h>

#include <algorithm>

#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

struct Property {
  GUID api;
  const char* name;
  VARTYPE type;
  ULONG initial;
  ULONG highest;
};

// The header spells its GUIDs as flat lists of numbers.
#pragma clang diagnostic ignored "-Wmissing-braces"
constexpr Property kProperties[] = {
    {{STATIC_CODECAPI_AVLowLatencyMode}, "lowLatency", VT_BOOL, 0, 1},
    {{STATIC_CODECAPI_AVEncCommonLowLatency}, "commonLowLatency", VT_BOOL, 0, 1},
    {{STATIC_CODECAPI_AVEncMPVDefaultBPictureCount}, "bPictures", VT_UI4, 0, 2},
    {{STATIC_CODECAPI_AVEncCommonRateControlMode}, "rateControl", VT_UI4, 2, 4},
    {{STATIC_CODECAPI_AVEncCommonMeanBitRate}, "bitrate", VT_UI4, 0, 200'000'000},
    {{STATIC_CODECAPI_AVEncMPVGOPSize}, "gopFrames", VT_UI4, 30, 65535},
    {{STATIC_CODECAPI_AVEncCommonQualityVsSpeed}, "qualityVsSpeed", VT_UI4, 50, 100},
    {{STATIC_CODECAPI_AVEncCommonQuality}, "quality", VT_UI4, 65, 100},
    {{STATIC_CODECAPI_AVEncVideoForceKeyFrame}, "forceKeyFrame", VT_UI4, 0, 1},
};

const Property* supported_property(const GUID& api) {
  const Property* found = std::ranges::find(kProperties, api, &Property::api);
  if (found == std::end(kProperties)) return nullptr;
  const Json refused = setting("encoder-refuses", Json::array());
  return std::find(refused.begin(), refused.end(), found->name) == refused.end() ? found : nullptr;
}

HRESULT answer(const Property& property, ULONG number, VARIANT* value) {
  value->vt = property.type;
  value->ulVal = number;
  if (property.type == VT_BOOL) value->boolVal = number ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace

HRESULT EncoderSettings::IsSupported(const GUID* api) {
  return supported_property(*api) ? S_OK : E_NOTIMPL;
}

HRESULT EncoderSettings::GetParameterRange(const GUID* api, VARIANT* lowest, VARIANT* highest,
                                           VARIANT* step) {
  const Property* property = supported_property(*api);
  if (!property || property->type != VT_UI4) return E_NOTIMPL;
  answer(*property, 0, lowest);
  answer(*property, property->highest, highest);
  return answer(*property, 1, step);
}

HRESULT EncoderSettings::GetDefaultValue(const GUID* api, VARIANT* value) {
  const Property* property = supported_property(*api);
  return property ? answer(*property, property->initial, value) : E_NOTIMPL;
}

HRESULT EncoderSettings::GetValue(const GUID* api, VARIANT* value) {
  const Property* property = supported_property(*api);
  return property ? answer(*property, number(property->name), value) : E_NOTIMPL;
}

HRESULT EncoderSettings::SetValue(const GUID* api, VARIANT* value) {
  const Property* property = supported_property(*api);
  if (!property) return E_NOTIMPL;
  if (value->vt != property->type) {
    return refuse(E_INVALIDARG, std::string("The wrong type for the setting ") + property->name);
  }
  const ULONG wanted = value->vt == VT_BOOL ? value->boolVal != VARIANT_FALSE : value->ulVal;
  if (wanted > property->highest) return E_INVALIDARG;
  // Some drivers take a write and keep their own value.
  const Json ignored = setting("encoder-ignores", Json::array());
  if (std::find(ignored.begin(), ignored.end(), property->name) != ignored.end()) return S_OK;
  exchangeNumber(property->name, wanted);
  report("encoder-setting", {{"name", property->name}, {"value", wanted}});
  return S_OK;
}

ULONG EncoderSettings::number(const std::string& name) {
  const std::scoped_lock lock(mutex_);
  const auto set = values_.find(name);
  return set != values_.end() ? set->second
                              : std::ranges::find(kProperties, name, &Property::name)->initial;
}

ULONG EncoderSettings::exchangeNumber(const std::string& name, ULONG value) {
  const std::scoped_lock lock(mutex_);
  return std::exchange(values_[name], value);
}

}  // namespace stand_in
