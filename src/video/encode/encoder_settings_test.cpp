#include "video/encode/encoder_settings.h"

#include "base/testing.h"

namespace pelmar {
namespace {

// A driver whose answers each test sets, and which keeps what is written unless told otherwise.
struct FakeDriver final : CodecProperties {
  struct Property {
    Answer supported = Answer::yes;
    Answer modifiable = Answer::yes;
    std::optional<std::uint32_t> value;
    std::optional<Range> range;
    std::optional<std::vector<std::optional<std::uint32_t>>> values;
    // Takes a write but keeps this value instead.
    std::optional<std::uint32_t> sticksAt;
    bool refusesWrites = false;
  };

  Answer supported(CodecProperty p) override { return at(p).supported; }
  Answer modifiable(CodecProperty p) override { return at(p).modifiable; }
  std::optional<std::uint32_t> read(CodecProperty p) override {
    ++reads;
    return at(p).value;
  }
  bool write(CodecProperty p, std::uint32_t value) override {
    writes.emplace_back(p, value);
    Property& property = at(p);
    if (property.refusesWrites) return false;
    property.value = property.sticksAt.value_or(value);
    return true;
  }
  std::optional<Range> range(CodecProperty p) override { return at(p).range; }
  std::optional<std::vector<std::optional<std::uint32_t>>> values(CodecProperty p) override {
    return at(p).values;
  }
  Property& at(CodecProperty p) { return properties[p]; }

  std::map<CodecProperty, Property> properties;
  std::vector<std::pair<CodecProperty, std::uint32_t>> writes;
  int reads = 0;
};

struct EncoderSettingsTest : testing::Test {
  EncoderSettingsTest() {
    driver.at(CodecProperty::gopSize) = {.value = 120, .range = {{0, 65535, 1}}};
    driver.at(CodecProperty::rateControl) = {.value = 0, .range = {{0, 5, 1}}};
    driver.at(CodecProperty::qualityVsSpeed) = {.value = 50, .range = {{0, 100, 1}}};
    driver.at(CodecProperty::quality) = {.supported = CodecProperties::Answer::no};
    driver.at(CodecProperty::meanBitrate) = {.value = 10'000'000};
  }

  FakeDriver driver;
  SettingValues overrides;
  SettingValues defaults{{"gopFrames", 120}};
  int keyRequests = 0;
  EncoderSettingsControl control{driver, overrides, defaults, [this] { ++keyRequests; }};
};

TEST_F(EncoderSettingsTest, DescribesWhatTheDriverSupportsAllowsAndAccepts) {
  EXPECT_EQ(control.describeField("quality"), Json({{"supported", false},
                                                    {"modifiable", false},
                                                    {"current", nullptr},
                                                    {"defaultValue", nullptr},
                                                    {"defaultState", "unavailable"},
                                                    {"minimum", nullptr},
                                                    {"maximum", nullptr},
                                                    {"step", nullptr},
                                                    {"values", Json::array()}}));
  const Json gop = control.describeField("gopFrames");
  EXPECT_EQ(gop["minimum"], 0);
  EXPECT_EQ(gop["maximum"], 3600) << "capped";
  EXPECT_EQ(gop["current"], 120);
  EXPECT_EQ(gop["defaultState"], "readback");
  EXPECT_EQ(control.describeField("rateControl")["values"], Json({0, 1, 4}));
  driver.at(CodecProperty::rateControl).range = {{1, 5, 2}};
  EXPECT_EQ(control.describeField("rateControl")["values"], Json({1}));

  // No usable range: the list, of which only the first 256 count.
  std::vector<std::optional<std::uint32_t>> listed(300, 101);
  listed[0] = 7;
  listed[1] = std::nullopt;
  listed[299] = 9;
  driver.at(CodecProperty::qualityVsSpeed).range = {{10, 5, 1}};
  driver.at(CodecProperty::qualityVsSpeed).values = listed;
  EXPECT_EQ(control.describeField("qualityVsSpeed")["values"], Json({7}));
  // A modifiable field whose value cannot be read cannot be changed verifiably.
  driver.at(CodecProperty::gopSize).value.reset();
  EXPECT_TRUE(control.describeField("gopFrames")["modifiable"].is_null());
  EXPECT_TRUE(control.describeField("other")["supported"].is_null());

  const Json report = control.describeSettings(
      {.codec = "hevc", .pixelFormat = "nv12-8-420", .adapter = "GPU", .encoderName = {}});
  EXPECT_EQ(report["fields"].size(), 4U);
  EXPECT_TRUE(report["encoderName"].is_null());
}

TEST_F(EncoderSettingsTest, AppliesAFieldReadsItBackAndKeepsItAsAnOverride) {
  Json answer = control.applySettings("rateControl", 2);
  EXPECT_EQ(answer["status"], "rejected");
  EXPECT_EQ(answer["fields"], Json::object()) << "refused before any property call";
  EXPECT_TRUE(driver.writes.empty());

  answer = control.applySettings("gopFrames", 240);
  EXPECT_EQ(answer["status"], "applied");
  EXPECT_EQ(answer["readbackValue"], 240);
  EXPECT_EQ(overrides.at("gopFrames"), 240U);
  EXPECT_EQ(keyRequests, 1);
  EXPECT_EQ(answer["fields"]["gopFrames"]["current"], 240);

  // The current value: nothing written, and stored all the same.
  driver.writes.clear();
  EXPECT_EQ(control.applySettings("qualityVsSpeed", 50)["status"], "applied");
  EXPECT_TRUE(driver.writes.empty());
  EXPECT_EQ(overrides.at("qualityVsSpeed"), 50U);
}

TEST_F(EncoderSettingsTest, SaysWhenADriverIgnoresAWriteAndRollsBackOneThatWentWrong) {
  driver.at(CodecProperty::qualityVsSpeed).sticksAt = 50;
  Json answer = control.applySettings("qualityVsSpeed", 70);
  EXPECT_EQ(answer["status"], "rejected");
  EXPECT_EQ(answer["rollback"], "unchanged");
  EXPECT_TRUE(overrides.empty());

  // It lands somewhere else: the old value is written back, and so are the overrides.
  overrides["gopFrames"] = 120;
  driver.at(CodecProperty::qualityVsSpeed) = {.value = 50, .range = {{0, 100, 1}}, .sticksAt = 60};
  answer = control.applySettings("qualityVsSpeed", 70);
  EXPECT_EQ(answer["rollback"], "unknown") << "the old value did not hold either";
  EXPECT_EQ(answer["status"], "unknown");

  driver.at(CodecProperty::qualityVsSpeed) = {.value = 50, .range = {{0, 100, 1}}};
  driver.at(CodecProperty::gopSize).value = 30;  // an earlier override no longer holds
  answer = control.applySettings("qualityVsSpeed", 70);
  EXPECT_EQ(answer["rollback"], "restored");
  EXPECT_EQ(answer["status"], "rejected");
  EXPECT_EQ(driver.at(CodecProperty::qualityVsSpeed).value, 50U);
  EXPECT_EQ(driver.at(CodecProperty::gopSize).value, 120U);
}

TEST_F(EncoderSettingsTest, ChangesTheBitrateAndTheKeyIntervalWithReadback) {
  std::uint32_t configured = 0;
  for (const std::uint32_t outside : {999'999U, 100'000'001U}) {
    const Json answer = control.applyBitrate(outside, configured);
    EXPECT_EQ(answer["status"], "unavailable");
    EXPECT_TRUE(answer["previous"].is_null());
  }
  Json answer = control.applyBitrate(10'000'000, configured);
  EXPECT_EQ(answer["status"], "applied");
  EXPECT_EQ(answer["readback"], 10'000'000);
  EXPECT_TRUE(driver.writes.empty());
  answer = control.applyBitrate(6'000'000, configured);
  EXPECT_EQ(answer["previous"], 10'000'000);
  EXPECT_EQ(configured, 6'000'000U);
  driver.at(CodecProperty::meanBitrate).sticksAt = 6'000'000;
  answer = control.applyBitrate(8'000'000, configured);
  EXPECT_EQ(answer["status"], "rejected");
  EXPECT_EQ(answer["rollback"], "unchanged");
  driver.at(CodecProperty::meanBitrate).sticksAt = 7'000'000;
  EXPECT_EQ(control.applyBitrate(8'000'000, configured)["rollback"], "unknown");

  EXPECT_EQ(control.applyKeyInterval(3601)["status"], "unavailable");
  answer = control.applyKeyInterval(0);
  EXPECT_EQ(answer["status"], "applied");
  EXPECT_EQ(keyRequests, 1);
  driver.at(CodecProperty::gopSize).modifiable = CodecProperties::Answer::no;
  answer = control.applyKeyInterval(60);
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_EQ(answer["previous"], 0);
  EXPECT_EQ(control.rateReadback(), Json({{"bitrate", 7'000'000}, {"keyInterval", 0}}));
}

}  // namespace
}  // namespace pelmar
