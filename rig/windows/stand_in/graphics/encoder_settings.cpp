/*
 * Keeps the values a program sets on an encoder through codec API calls, and reports each one as
 * it takes effect. The public calls find their property by GUID through supported_property, and
 * values are then stored under the property's name. SetValue passes a write through checks of type
 * and range, then the ignore list and the clamps. A static property written after typesSet waits
 * in pending_ until typesSet is called again. mutex_ guards values_, pending_ and typesSet_.
 */
#include "rig/windows/stand_in/graphics/encoder_settings.h"

#include <codecapi.h>

#include <algorithm>

#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// The range runs from 0 to highest, and initial is what GetValue answers until a value is stored.
// The name is also the key in the rig's settings and reports.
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

// A property listed in "encoder-refuses" gives null just like an unknown GUID, so callers answer
// E_NOTIMPL for both. The result points into the static table and stays valid.
const Property* supported_property(const GUID& api) {
  const Property* found = std::ranges::find(kProperties, api, &Property::api);
  if (found == std::end(kProperties)) return nullptr;
  const Json refused = setting("encoder-refuses", Json::array());
  return std::find(refused.begin(), refused.end(), found->name) == refused.end() ? found : nullptr;
}

// A setting that is not an array counts as an empty list.
bool listed_in(const char* setting_name, const char* name, const Json& fallback = Json::array()) {
  const Json names = setting(setting_name, fallback);
  return names.is_array() && std::find(names.begin(), names.end(), name) != names.end();
}

bool is_static(const Property& property) {
  return listed_in("encoder-static", property.name, Json::array({"rateControl"}));
}

// Where the driver's own limits bring a value.
ULONG clamped(const Property& property, ULONG value) {
  // The setting maps a property name to a pair of lowest and highest. With "bitrate" at [1000000,
  // 8000000], a request for 20000000 becomes 8000000. The lowest must not exceed the highest, as
  // std::clamp requires.
  const Json clamps = setting("encoder-clamps", Json::object());
  if (!clamps.is_object() || !clamps.contains(property.name)) return value;
  const Json& limits = clamps[property.name];
  return std::clamp<ULONG>(value, limits.at(0).get<ULONG>(), limits.at(1).get<ULONG>());
}

HRESULT answer(const Property& property, ULONG number, VARIANT* value) {
  value->vt = property.type;
  value->ulVal = number;
  // boolVal shares its storage with ulVal and VARIANT_TRUE is -1, so a stored 1 has to be
  // translated.
  if (property.type == VT_BOOL) value->boolVal = number ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace

HRESULT EncoderSettings::IsSupported(const GUID* api) {
  return supported_property(*api) ? S_OK : E_NOTIMPL;
}

HRESULT EncoderSettings::IsModifiable(const GUID* api) {
  const Property* property = supported_property(*api);
  if (!property) return E_NOTIMPL;
  const std::scoped_lock lock(mutex_);
  // S_FALSE tells the caller that the property exists but is fixed for now. Before typesSet even a
  // static one can be changed.
  return typesSet_ && is_static(*property) ? S_FALSE : S_OK;
}

HRESULT EncoderSettings::GetParameterRange(const GUID* api, VARIANT* lowest, VARIANT* highest,
                                           VARIANT* step) {
  const Property* property = supported_property(*api);
  // Booleans have no range to report, so they get the same answer as unsupported properties.
  if (!property || property->type != VT_UI4) return E_NOTIMPL;
  answer(*property, 0, lowest);
  answer(*property, property->highest, highest);
  return answer(*property, 1, step);
}

HRESULT EncoderSettings::GetDefaultValue(const GUID* api, VARIANT* value) {
  const Property* property = supported_property(*api);
  return property ? answer(*property, property->initial, value) : E_NOTIMPL;
}

// This reads the value in effect, so an ignored, clamped or still pending write shows up as a
// difference from what was asked.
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
  // The limit is tested before clamping, so 3 for "bPictures" fails even if a clamp would have
  // lowered it.
  if (wanted > property->highest) return E_INVALIDARG;
  // Some drivers take a write and keep their own value.
  if (listed_in("encoder-ignores", property->name)) return S_OK;
  const ULONG taken = clamped(*property, wanted);
  {
    // exchangeNumber takes mutex_ itself, so this lock ends before that call.
    const std::scoped_lock lock(mutex_);
    if (typesSet_ && is_static(*property)) {
      // A later write to the same property replaces the waiting one, and no report is made until
      // typesSet applies it.
      pending_[property->name] = taken;
      return S_OK;
    }
  }
  exchangeNumber(property->name, taken);
  report("encoder-setting", {{"name", property->name}, {"value", taken}});
  return S_OK;
}

void EncoderSettings::typesSet() {
  std::map<std::string, ULONG> pending;
  {
    // Setting the flag and taking the waiting values under one lock means a concurrent static
    // write is either left for the next call or applied in this one.
    const std::scoped_lock lock(mutex_);
    typesSet_ = true;
    pending.swap(pending_);
  }
  for (const auto& [name, value] : pending) {
    exchangeNumber(name, value);
    report("encoder-setting", {{"name", name}, {"value", value}});
  }
}

// A name with no stored value must be in kProperties, because the search result is used directly.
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
