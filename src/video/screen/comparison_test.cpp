#include "base/testing.h"
#include "video/screen/video_comparison.h"

namespace pelmar {
namespace {

TEST(ComparisonTargets, ExistOnlyForTheListedFrameRates) {
  const std::optional<ComparisonTargets> sixty = frame_rate_table(60);
  ASSERT_TRUE(sixty);
  EXPECT_EQ(sixty->averageBitrateBps, 15'000'000U);
  EXPECT_EQ(sixty->keyIntervalFrames, 240U);
  EXPECT_EQ(sixty->oneSecondLimitBytes, 1'875'000U);
  EXPECT_EQ(frame_rate_table(120)->averageBitrateBps, 30'000'000U);
  for (const int fps : {0, 14, 45, 121, -60}) EXPECT_FALSE(frame_rate_table(fps)) << fps;
}

TEST(GopCapability, AcceptsWhatTheDescriptorAllows) {
  const Json ranged = {{"supported", true}, {"modifiable", true}, {"current", 120},
                       {"minimum", 1},      {"maximum", 3600},    {"step", 1}};
  GopCapability gop = GopCapability::of(ranged);
  EXPECT_TRUE(gop.accepts(240));
  EXPECT_FALSE(gop.accepts(0));
  EXPECT_FALSE(gop.accepts(3601));
  const std::optional<ComparisonPlan> plan = comparison_plan(60, gop);
  ASSERT_TRUE(plan);
  EXPECT_THAT(plan->missing,
              testing::ElementsAre("bitrateReadback", "noReorderingReadback", "realtimeReadback",
                                   "oneSecondRateLimit", "exactRestore", "receiverMeasurement"));

  gop = GopCapability::of({{"supported", true}, {"modifiable", false}, {"current", 240}});
  EXPECT_TRUE(gop.accepts(240)) << "the current value needs no change";
  EXPECT_FALSE(gop.accepts(120));
  gop = GopCapability::of(
      {{"supported", true}, {"modifiable", true}, {"current", 60}, {"values", {120, -1, 240}}});
  EXPECT_TRUE(gop.accepts(240));
  EXPECT_FALSE(gop.accepts(180));
  // Anything odd in the descriptor is not taken.
  gop = GopCapability::of({{"supported", "yes"}, {"current", 1e12}});
  EXPECT_FALSE(gop.accepts(240));
  EXPECT_EQ(comparison_plan(60, gop)->missing.at(1), "keyInterval");
  EXPECT_FALSE(comparison_plan(45, gop));
}

}  // namespace
}  // namespace pelmar
