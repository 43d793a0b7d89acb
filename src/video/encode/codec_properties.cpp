#include "video/encode/codec_properties.h"

#include <limits>

#include "base/scope_exit.h"

namespace pelmar {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();

const GUID& guid_of(CodecProperty property) {
  switch (property) {
    case CodecProperty::gopSize:
      return CODECAPI_AVEncMPVGOPSize;
    case CodecProperty::rateControl:
      return CODECAPI_AVEncCommonRateControlMode;
    case CodecProperty::qualityVsSpeed:
      return CODECAPI_AVEncCommonQualityVsSpeed;
    case CodecProperty::quality:
      return CODECAPI_AVEncCommonQuality;
    case CodecProperty::meanBitrate:
      break;
  }
  return CODECAPI_AVEncCommonMeanBitRate;
}

CodecProperties::Answer answer_of(HRESULT result) {
  if (result == S_OK) return CodecProperties::Answer::yes;
  if (result == S_FALSE) return CodecProperties::Answer::no;
  return CodecProperties::Answer::failed;
}

}  // namespace

std::optional<std::uint32_t> number_of_variant(const VARIANT& value) {
  switch (value.vt) {
    case VT_I2:
      if (value.iVal >= 0) return static_cast<std::uint32_t>(value.iVal);
      break;
    case VT_I4:
      if (value.lVal >= 0) return static_cast<std::uint32_t>(value.lVal);
      break;
    case VT_UI1:
      return value.bVal;
    case VT_UI2:
      return value.uiVal;
    case VT_UI4:
      return value.ulVal;
    case VT_I8:
      if (value.llVal >= 0 && static_cast<std::uint64_t>(value.llVal) <= kLargest) {
        return static_cast<std::uint32_t>(value.llVal);
      }
      break;
    case VT_UI8:
      if (value.ullVal <= kLargest) return static_cast<std::uint32_t>(value.ullVal);
      break;
    default:
      break;
  }
  return std::nullopt;
}

CodecProperties::Answer TransformProperties::supported(CodecProperty property) {
  return answer_of(settings_.IsSupported(&guid_of(property)));
}

CodecProperties::Answer TransformProperties::modifiable(CodecProperty property) {
  return answer_of(settings_.IsModifiable(&guid_of(property)));
}

std::optional<std::uint32_t> TransformProperties::read(CodecProperty property) {
  VARIANT value{};
  if (FAILED(settings_.GetValue(&guid_of(property), &value))) return std::nullopt;
  const ScopeExit clear([&] { VariantClear(&value); });
  return number_of_variant(value);
}

bool TransformProperties::write(CodecProperty property, std::uint32_t number) {
  VARIANT value{};
  value.vt = VT_UI4;
  value.ulVal = number;
  return SUCCEEDED(settings_.SetValue(&guid_of(property), &value));
}

std::optional<CodecProperties::Range> TransformProperties::range(CodecProperty property) {
  VARIANT minimum{};
  VARIANT maximum{};
  VARIANT step{};
  const HRESULT result = settings_.GetParameterRange(&guid_of(property), &minimum, &maximum, &step);
  const ScopeExit clear([&] {
    VariantClear(&minimum);
    VariantClear(&maximum);
    VariantClear(&step);
  });
  if (result != S_OK) return std::nullopt;
  return Range{number_of_variant(minimum), number_of_variant(maximum),
               step.vt == VT_EMPTY ? std::optional<std::uint32_t>(1) : number_of_variant(step)};
}

std::optional<std::vector<std::optional<std::uint32_t>>> TransformProperties::values(
    CodecProperty property) {
  VARIANT* listed = nullptr;
  ULONG count = 0;
  const HRESULT result = settings_.GetParameterValues(&guid_of(property), &listed, &count);
  std::vector<std::optional<std::uint32_t>> numbers;
  if (listed) {
    for (ULONG i = 0; i < count; ++i) {
      if (SUCCEEDED(result)) numbers.push_back(number_of_variant(listed[i]));
      VariantClear(&listed[i]);
    }
    CoTaskMemFree(listed);
  }
  if (FAILED(result)) return std::nullopt;
  return numbers;
}

}  // namespace pelmar
