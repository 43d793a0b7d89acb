/*
 * Checks the step and percent arithmetic on states built by hand, without a display. The cases
 * cover both ends of the range, the rounding, the words at and below the top, and the comparison
 * of two states. Most use steps -2 to 5 with 0 shown, which is 100 to 300 percent at 150.
 */
#include "display/dpi_state.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

// Names are the same and ids stay 0, so two results differ in their steps alone.
DisplayDpiState state_of(std::int32_t minimum, std::int32_t current, std::int32_t maximum) {
  DisplayDpiState state;
  copy_terminated(LR"(\\.\DISPLAY1)", state.deviceName, 32);
  copy_terminated(L"monitor", state.monitorDevicePath, 128);
  state.minimumStep = minimum;
  state.currentStep = current;
  state.maximumStep = maximum;
  return state;
}

TEST(DpiState, StepsBecomePercentsOfTheTable) {
  const DisplayDpiState state = state_of(-2, 0, 5);
  EXPECT_EQ(dpi_percent(state), 150);
  EXPECT_EQ(largest_dpi_percent(state), 300);
  EXPECT_EQ(dpi_step_of(state, 100), -2);
  EXPECT_EQ(dpi_step_of(state, 300), 5);
  EXPECT_EQ(dpi_step_of(state, 350), std::nullopt);
  EXPECT_EQ(dpi_step_of(state, 110), std::nullopt);
  // Step 6 exceeds the maximum of 5, and below a minimum of -12 lies no sound range; both give 0.
  EXPECT_EQ(dpi_percent(state_of(-2, 6, 5)), 0);
  EXPECT_EQ(dpi_percent(state_of(-12, 0, 0)), 0);
  EXPECT_TRUE(over_range_dpi(state_of(0, 3, 2)));
  // Step 12 would be index 12, one past the table's end.
  EXPECT_FALSE(over_range_dpi(state_of(0, 12, 2)));
}

TEST(DpiState, InterfaceScaleWordsCountFromTheBase) {
  struct Case {
    DisplayDpiState state;
    std::int32_t base;
    const char* word;
    std::optional<std::int32_t> percent;
  };
  // From 150, "large" wants 234.375 and gets 225; "recommended" wants 187.5, a tie that goes to
  // 175.
  const DisplayDpiState wide = state_of(-2, 0, 5);
  const DisplayDpiState single = state_of(0, 0, 0);
  for (const auto& [state, base, word, percent] : {
           Case{wide, 150, "large", 225},
           Case{wide, 150, "recommended", 175},
           Case{wide, 150, "compact", 150},
           // At the top the words count down from the largest percent.
           Case{wide, 300, "large", 300},
           Case{wide, 300, "recommended", 250},
           Case{single, 100, "recommended", std::nullopt},
           Case{single, 100, "large", std::nullopt},
           Case{single, 100, "compact", 100},
           Case{wide, 150, "huge", std::nullopt},
           Case{wide, 99, "compact", std::nullopt},
       }) {
    EXPECT_EQ(choose_dpi_step(state, base, word), percent) << base << " " << word;
  }
}

TEST(DpiState, ClosestPercentPrefersTheLowerOnATie) {
  const DisplayDpiState state = state_of(-2, 0, 5);
  EXPECT_EQ(closest_dpi_percent(state, 187.5), 175);
  // Beyond the range the answer is the largest percent offered, not an empty one.
  EXPECT_EQ(closest_dpi_percent(state, 1000), 300);
  EXPECT_EQ(closest_dpi_percent(state, 0), std::nullopt);
  EXPECT_EQ(closest_dpi_percent(state, std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(DpiState, TheSameStateSurvivesAMovedRecommendation) {
  const DisplayDpiState before = state_of(-2, 0, 5);
  EXPECT_TRUE(same_dpi_state(before, state_of(-2, 0, 5)));
  // The minimum moved by one, so step 0 now means 125 instead of 150, yet the unchanged step
  // counts as the same state.
  EXPECT_TRUE(same_dpi_state(before, state_of(-1, 0, 6)));
  // Here the minimum is unchanged, so the other step is a real change, from 150 to 175.
  EXPECT_FALSE(same_dpi_state(before, state_of(-2, 1, 5)));
  DisplayDpiState other = before;
  other.targetId = 9;
  EXPECT_FALSE(same_dpi_state(before, other));
  DisplayDpiState reported = state_of(0, 2, 2);
  reported.reportedStep = 3;
  // Both show 150 percent at step 2, but the raw step 3 differs from the other's 2.
  EXPECT_TRUE(same_dpi_state(reported, state_of(0, 3 - 1, 2)) == false);
  EXPECT_TRUE(same_dpi_state(reported, reported));
}

}  // namespace
}  // namespace pelmar
