#include "video/encode/encoder_settings.h"

#include <algorithm>

namespace pelmar {
namespace {

constexpr std::size_t kMostListedValues = 256;
constexpr std::uint32_t kLongestGop = 3600;
constexpr std::uint32_t kHighestQuality = 100;
constexpr std::uint32_t kLowestBitrate = 1'000'000;
constexpr std::uint32_t kHighestBitrate = 100'000'000;
// Constant, peak-constrained variable and low-delay variable bitrate.
constexpr std::uint32_t kRateControlModes[] = {0, 1, 4};
// The order in which overrides are written again after a failed change.
constexpr std::string_view kRestoreOrder[] = {"rateControl", "gopFrames", "qualityVsSpeed",
                                              "quality"};

Json support(CodecProperties::Answer answer) {
  if (answer == CodecProperties::Answer::yes) return true;
  if (answer == CodecProperties::Answer::no) return false;
  return nullptr;
}

Json number_or_null(std::optional<std::uint32_t> value) {
  return value ? Json(*value) : Json(nullptr);
}

bool equals(const Json& value, std::uint32_t number) {
  return value.is_number_unsigned() && value.get<std::uint32_t>() == number;
}

// The answer to a change of the bitrate or the key interval, before anything is tried.
Json rate_change() {
  return {{"status", "unavailable"},
          {"previous", nullptr},
          {"readback", nullptr},
          {"rollback", "notNeeded"}};
}

}  // namespace

std::optional<CodecProperty> property_of_field(std::string_view name) {
  if (name == "gopFrames") return CodecProperty::gopSize;
  if (name == "rateControl") return CodecProperty::rateControl;
  if (name == "qualityVsSpeed") return CodecProperty::qualityVsSpeed;
  if (name == "quality") return CodecProperty::quality;
  return std::nullopt;
}

bool passes_value_rule(std::string_view name, std::uint32_t value) {
  if (name == "gopFrames") return value <= kLongestGop;
  if (name == "rateControl")
    return std::ranges::find(kRateControlModes, value) != std::end(kRateControlModes);
  return (name == "qualityVsSpeed" || name == "quality") && value <= kHighestQuality;
}

Json EncoderSettingsControl::describeField(std::string_view name) {
  Json field = {{"supported", nullptr},
                {"modifiable", nullptr},
                {"current", nullptr},
                {"defaultValue", nullptr},
                {"defaultState", "unavailable"},
                {"minimum", nullptr},
                {"maximum", nullptr},
                {"step", nullptr},
                {"values", Json::array()}};
  const std::optional<CodecProperty> property = property_of_field(name);
  if (!property) return field;
  const CodecProperties::Answer supported = properties_.supported(*property);
  field["supported"] = support(supported);
  if (supported == CodecProperties::Answer::no) {
    field["modifiable"] = false;
    return field;
  }
  if (supported != CodecProperties::Answer::yes) return field;
  const CodecProperties::Answer modifiable = properties_.modifiable(*property);
  field["modifiable"] = support(modifiable);
  field["current"] = number_or_null(properties_.read(*property));
  if (const auto found = defaults_.find(name); found != defaults_.end()) {
    field["defaultValue"] = found->second;
    field["defaultState"] = "readback";
  }

  if (const std::optional<CodecProperties::Range> range = properties_.range(*property);
      range && range->minimum && range->maximum && range->step && *range->step != 0 &&
      *range->minimum <= *range->maximum) {
    const std::uint32_t low = *range->minimum;
    if (*property == CodecProperty::rateControl) {
      for (const std::uint32_t mode : kRateControlModes) {
        if (mode >= low && mode <= *range->maximum && (mode - low) % *range->step == 0) {
          field["values"].push_back(mode);
        }
      }
    } else {
      const std::uint32_t cap = *property == CodecProperty::gopSize ? kLongestGop : kHighestQuality;
      if (low <= cap) {
        field["minimum"] = low;
        field["maximum"] = std::min(cap, *range->maximum);
        field["step"] = *range->step;
      }
    }
  }
  if (field["minimum"].is_null() && field["values"].empty()) {
    if (const auto listed = properties_.values(*property)) {
      const std::size_t count = std::min(listed->size(), kMostListedValues);
      for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::uint32_t> value = (*listed)[i];
        if (value && passes_value_rule(name, *value)) field["values"].push_back(*value);
      }
    }
  }
  // A change could not be verified.
  if (modifiable == CodecProperties::Answer::yes &&
      (field["current"].is_null() || (field["minimum"].is_null() && field["values"].empty()))) {
    field["modifiable"] = nullptr;
  }
  return field;
}

Json EncoderSettingsControl::fields() {
  Json fields = Json::object();
  for (const std::string_view name : kAdvancedFields)
    fields[std::string(name)] = describeField(name);
  return fields;
}

Json EncoderSettingsControl::describeSettings(const EncoderFacts& facts) {
  return {{"fields", fields()},
          {"codec", facts.codec},
          {"pixelFormat", facts.pixelFormat},
          {"adapter", facts.adapter},
          {"encoderName", facts.encoderName ? Json(*facts.encoderName) : Json(nullptr)}};
}

bool EncoderSettingsControl::othersHold(std::string_view name) {
  for (const auto& [other, value] : overrides_) {
    if (other == name) continue;
    const std::optional<CodecProperty> property = property_of_field(other);
    if (!property || properties_.read(*property) != value) return false;
  }
  return true;
}

bool EncoderSettingsControl::rollBack(std::string_view name, CodecProperty property,
                                      std::uint32_t old) {
  bool held = properties_.write(property, old);
  for (const std::string_view field : kRestoreOrder) {
    const auto found = overrides_.find(field);
    if (found == overrides_.end()) continue;
    held = properties_.write(*property_of_field(field), found->second) && held;
  }
  if (properties_.read(property) != old) return false;
  for (const auto& [field, value] : overrides_) {
    if (field != name && properties_.read(*property_of_field(field)) != value) return false;
    if (field == name && properties_.read(property) != value) return false;
  }
  return held;
}

Json EncoderSettingsControl::refusedSetting(std::string_view name, std::uint32_t value) {
  return {{"field", name},           {"requestedValue", value}, {"readbackValue", nullptr},
          {"rollback", "notNeeded"}, {"status", "rejected"},    {"fields", Json::object()}};
}

Json EncoderSettingsControl::unavailableRateChange() { return rate_change(); }

Json EncoderSettingsControl::applySettings(std::string_view name, std::uint32_t value) {
  Json answer = refusedSetting(name, value);
  const std::optional<CodecProperty> property = property_of_field(name);
  if (!property || !passes_value_rule(name, value)) return answer;

  const Json field = describeField(name);
  const bool acceptable =
      field["supported"] == true && field["modifiable"] == true &&
      field["current"].is_number_unsigned() &&
      ((field["step"].is_number_unsigned() && field["step"] != 0 &&
        field["minimum"].get<std::uint32_t>() <= value &&
        value <= field["maximum"].get<std::uint32_t>() &&
        (value - field["minimum"].get<std::uint32_t>()) % field["step"].get<std::uint32_t>() ==
            0) ||
       std::ranges::any_of(field["values"],
                           [&](const Json& listed) { return equals(listed, value); }));
  if (acceptable) {
    const auto old = field["current"].get<std::uint32_t>();
    const bool written = value == old || properties_.write(*property, value);
    const std::optional<std::uint32_t> readback = properties_.read(*property);
    if (readback) answer["readbackValue"] = *readback;
    // A new structure or rate mode takes effect from a key frame.
    if (value != old &&
        (*property == CodecProperty::gopSize || *property == CodecProperty::rateControl)) {
      requestKeyFrame_();
    }
    const bool othersHeld = othersHold(name);
    if (written && readback == value && othersHeld) {
      overrides_[std::string(name)] = value;
      answer["status"] = "applied";
    } else if (readback == old && othersHeld) {
      answer["rollback"] = "unchanged";
    } else if (rollBack(name, *property, old)) {
      answer["rollback"] = "restored";
    } else {
      answer["rollback"] = "unknown";
      answer["status"] = "unknown";
    }
  }
  answer["fields"] = fields();
  return answer;
}

Json EncoderSettingsControl::applyBitrate(std::uint32_t wanted, std::uint32_t& configured) {
  Json answer = rate_change();
  if (wanted < kLowestBitrate || wanted > kHighestBitrate) return answer;
  const std::optional<std::uint32_t> previous = properties_.read(CodecProperty::meanBitrate);
  if (!previous || *previous < kLowestBitrate || *previous > kHighestBitrate) return answer;
  answer["previous"] = *previous;
  if (wanted == *previous) {
    answer["status"] = "applied";
    answer["readback"] = wanted;
    return answer;
  }
  if (const auto inForce = change(answer, CodecProperty::meanBitrate, wanted, *previous)) {
    configured = *inForce;
  }
  return answer;
}

Json EncoderSettingsControl::applyKeyInterval(std::uint32_t wanted) {
  Json answer = rate_change();
  if (wanted > kLongestGop ||
      properties_.supported(CodecProperty::gopSize) != CodecProperties::Answer::yes) {
    return answer;
  }
  const std::optional<std::uint32_t> previous = properties_.read(CodecProperty::gopSize);
  if (!previous || *previous > kLongestGop) return answer;
  answer["previous"] = *previous;
  if (wanted == *previous) {
    answer["status"] = "applied";
    answer["readback"] = wanted;
    return answer;
  }
  if (properties_.modifiable(CodecProperty::gopSize) != CodecProperties::Answer::yes) {
    return answer;
  }
  if (change(answer, CodecProperty::gopSize, wanted, *previous)) requestKeyFrame_();
  return answer;
}

std::optional<std::uint32_t> EncoderSettingsControl::change(Json& answer, CodecProperty field,
                                                            std::uint32_t wanted,
                                                            std::uint32_t previous) {
  const bool written = properties_.write(field, wanted);
  const std::optional<std::uint32_t> readback = properties_.read(field);
  if (readback) answer["readback"] = *readback;
  if (written && readback == wanted) {
    answer["status"] = "applied";
    return wanted;
  }
  answer["status"] = "rejected";
  if (readback == previous) {
    answer["rollback"] = "unchanged";
    return std::nullopt;
  }
  if (properties_.write(field, previous) && properties_.read(field) == previous) {
    answer["rollback"] = "restored";
    return previous;
  }
  answer["status"] = "unknown";
  answer["rollback"] = "unknown";
  return std::nullopt;
}

Json EncoderSettingsControl::rateReadback() {
  return {{"bitrate", number_or_null(properties_.read(CodecProperty::meanBitrate))},
          {"keyInterval", number_or_null(properties_.read(CodecProperty::gopSize))}};
}

}  // namespace pelmar
