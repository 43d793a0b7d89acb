#include "video/screen/display_observer.h"

#include "base/testing.h"

namespace pelmar {
namespace {

DisplayDpiState state_at(std::int32_t minimum, std::int32_t current, std::int32_t maximum) {
  return {.minimumStep = minimum, .currentStep = current, .maximumStep = maximum};
}

TEST(DisplayObserver, TheObservedFitKeepsTheRememberedBaseOnlyWhileTheScaleIsTheRememberedOne) {
  DEVMODEW mode{.dmPelsWidth = 1680, .dmPelsHeight = 1050};
  const DisplayFitState remembered{
      .dpiPercent = 150, .basePercent = 100, .uiScale = "large", .width = 1280, .height = 800};
  struct Case {
    DisplayDpiState state;
    std::optional<DisplayFitState> remembered;
    std::optional<DisplayFitState> expected;
  } cases[] = {
      // 150% is step 2 above 100%; the remembered fit set it, from 100%.
      {state_at(0, 2, 4), remembered, DisplayFitState{150, 100, "large", 1680, 1050}},
      // Somebody chose another scale since: the base is the scale now.
      {state_at(0, 1, 4), remembered, DisplayFitState{125, 125, "large", 1680, 1050}},
      {state_at(-1, 0, 3), std::nullopt, DisplayFitState{125, 125, "", 1680, 1050}},
      // Windows gave no usable step range.
      {state_at(0, 5, 4), remembered, std::nullopt},
  };
  for (const Case& test : cases)
    EXPECT_EQ(observed_fit(test.state, mode, test.remembered), test.expected);
}

}  // namespace
}  // namespace pelmar
