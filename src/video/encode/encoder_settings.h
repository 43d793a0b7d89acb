#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelmar {

// The encoder's properties that a viewer may read and change.
enum class CodecProperty { gopSize, rateControl, qualityVsSpeed, quality, meanBitrate };

// What the driver answers about its properties. A number is "unknown" (empty) when the call failed
// or its value is not a 32-bit unsigned number. Plain code; the Windows codec interface sits
// behind it.
class CodecProperties {
 public:
  enum class Answer { yes, no, failed };
  struct Range {
    std::optional<std::uint32_t> minimum;
    std::optional<std::uint32_t> maximum;
    // An empty step VARIANT counts as 1.
    std::optional<std::uint32_t> step;
  };

  virtual ~CodecProperties() = default;
  virtual Answer supported(CodecProperty property) = 0;
  virtual Answer modifiable(CodecProperty property) = 0;
  virtual std::optional<std::uint32_t> read(CodecProperty property) = 0;
  // Always as an unsigned 32-bit number.
  virtual bool write(CodecProperty property, std::uint32_t value) = 0;
  // Empty when the call failed.
  virtual std::optional<Range> range(CodecProperty property) = 0;
  virtual std::optional<std::vector<std::optional<std::uint32_t>>> values(
      CodecProperty property) = 0;
};

// The four fields, in the order in which the description lists them.
inline constexpr std::string_view kAdvancedFields[] = {"gopFrames", "rateControl", "qualityVsSpeed",
                                                       "quality"};

// Field name to value.
using SettingValues = std::map<std::string, std::uint32_t, std::less<>>;

// What the description says of the encoder itself.
struct EncoderFacts {
  // "h264" or "hevc".
  std::string codec;
  // "nv12-8-420", "ayuv-8-444" or "p010-10-pq".
  std::string pixelFormat;
  std::string adapter;
  std::optional<std::string> encoderName;
};

// The encoder's settings as a viewer sees them, and guarded changes with readback and rollback.
// A property failure never throws; it shows in the answer. The caller holds the encoder's lock.
class EncoderSettingsControl {
 public:
  EncoderSettingsControl(CodecProperties& properties, SettingValues& overrides,
                         const SettingValues& defaults, std::function<void()> requestKeyFrame)
      : properties_(properties),
        overrides_(overrides),
        defaults_(defaults),
        requestKeyFrame_(std::move(requestKeyFrame)) {}

  // The answers of an encoder that is not streaming.
  static Json refusedSetting(std::string_view name, std::uint32_t value);
  static Json unavailableRateChange();

  Json describeField(std::string_view name);
  Json describeSettings(const EncoderFacts& facts);
  Json applySettings(std::string_view name, std::uint32_t value);
  // `configured` becomes the bitrate in force.
  Json applyBitrate(std::uint32_t bitsPerSecond, std::uint32_t& configured);
  Json applyKeyInterval(std::uint32_t frames);
  Json rateReadback();

 private:
  // Writes `wanted` over `previous` and reads it back; on a refusal puts `previous` back. The
  // answer gets "readback", "status" and "rollback"; returns the value then in force, if known.
  std::optional<std::uint32_t> change(Json& answer, CodecProperty field, std::uint32_t wanted,
                                      std::uint32_t previous);
  Json fields();
  bool othersHold(std::string_view name);
  bool rollBack(std::string_view name, CodecProperty property, std::uint32_t old);

  CodecProperties& properties_;
  SettingValues& overrides_;
  const SettingValues& defaults_;
  const std::function<void()> requestKeyFrame_;
};

// The property behind a field name; none for any other name.
std::optional<CodecProperty> property_of_field(std::string_view name);
// Whether a value may be asked for or listed for the field.
bool passes_value_rule(std::string_view name, std::uint32_t value);

}  // namespace pelmar
