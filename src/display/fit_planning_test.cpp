#include "display/fit_planning.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

constexpr ModeSize kFullHd{1920, 1080, 60, 32, 0, true};

TEST(FitPlanning, FittedSizesKeepTheRequestsShapeInsideTheBase) {
  EXPECT_THAT(fitted_size(1000, 700, kFullHd, ""), FieldsAre(1542, 1080, 60, 32, 0, true));
  EXPECT_THAT(fitted_size(2560, 1600, kFullHd, "large"), FieldsAre(1728, 1080, 60, 32, 0, true));
  EXPECT_FALSE(fitted_size(1080, 1920, kFullHd, "").valid);
  EXPECT_FALSE(fitted_size(2560, 1600, kFullHd, "huge").valid);
  EXPECT_FALSE(fitted_size(2560, 1600, {800, 600, 60, 32, 0, true}, "").valid);

  EXPECT_THAT(fit_display_size(2560, 1600, kFullHd), FieldsAre(1920, 1200, 60, 32, 0, true));
  EXPECT_FALSE(fit_display_size(1920, 1080, kFullHd).valid);
}

TEST(FitPlanning, TheVirtualDisplayIsScaledIntoItsWindow) {
  EXPECT_FALSE(fit_display_scale(390, 844).valid);
  EXPECT_THAT(fit_display_scale(2796, 1290), FieldsAre(2796, 1290, 60, 32, 0, true));
  EXPECT_THAT(fit_display_scale(800, 500), FieldsAre(960, 600, 60, 32, 0, true));
  EXPECT_THAT(fit_display_scale(8000, 4000), FieldsAre(4096, 2048, 60, 32, 0, true));
}

TEST(FitPlanning, CandidatesTallerThanTheFitComeClosestFirst) {
  const std::vector<ModeSize> modes{kFullHd,
                                    {1920, 1200, 60, 32, 0, true},
                                    {1920, 1200, 30, 32, 0, true},
                                    {2560, 1600, 60, 32, 0, true},
                                    {1920, 1200, 75, 32, 0, true}};
  EXPECT_THAT(ranked_candidates(modes, kFullHd, 1080, 2560, 1600, true), ElementsAre(3, 1, 4));
  EXPECT_THAT(ranked_candidates(modes, kFullHd, 1080, 2560, 1600, false), ElementsAre(3, 1));
}

TEST(FitPlanning, BestListedModePrefersTheRightShape) {
  const std::vector<ModeSize> modes{
      {1280, 720, 60, 32, 0, true}, {1280, 800, 60, 32, 0, true}, {1680, 1050, 60, 32, 0, true}};
  // The display has the request's shape already.
  EXPECT_EQ(best_listed_mode(modes, 1280, 720, kFullHd), std::nullopt);
  EXPECT_EQ(best_listed_mode(modes, 2560, 1600, kFullHd), 2U);
  EXPECT_EQ(best_listed_mode(modes, 2560, 1600, {1280, 800, 60, 32, 0, true}), std::nullopt);
  EXPECT_EQ(nearest_listed_mode(modes, 2560, 1600, kFullHd, ""), 2U);
}

TEST(FitPlanning, APercentIsScaledByTheReferenceSize) {
  DisplayFitPlan plan;
  plan.scalePercent = 150;
  DEVMODEW mode{};
  mode.dmPelsWidth = 2048;
  mode.dmPelsHeight = 1536;
  EXPECT_DOUBLE_EQ(dpi_scale_for(plan, mode), 150);
  plan.byReference = true;
  EXPECT_DOUBLE_EQ(dpi_scale_for(plan, mode), 150);
  plan.byReference = false;
  plan.referenceWidth = 1024;
  plan.referenceHeight = 1024;
  EXPECT_DOUBLE_EQ(dpi_scale_for(plan, mode), 300);
}

TEST(FitPlanning, OnlyTheGenericMonitorIsStretchedBeyondItsPanel) {
  struct Case {
    bool forced;
    bool edid;
    DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY technology;
    const wchar_t* path;
    bool generic;
  };
  constexpr auto kHdmi = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  constexpr const wchar_t* kGeneric = LR"(\\?\DISPLAY#Default_Monitor#4&1a2b#{e6f07b5f})";
  for (const Case& c : {
           Case{true, false, kHdmi, kGeneric, true},
           Case{true, false, DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL,
                LR"(\\?\display#default_monitor#5)", true},
           Case{false, false, kHdmi, kGeneric, false},
           Case{true, true, kHdmi, kGeneric, false},
           Case{true, false, DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED, kGeneric, false},
           Case{true, false, kHdmi, LR"(\\?\DISPLAY#GSM5B7F#4&1a2b)", false},
           Case{true, false, kHdmi, LR"(\\?\DISPLAY#Default_Moni)", false},
       }) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    name.flags.friendlyNameForced = c.forced;
    name.flags.edidIdsValid = c.edid;
    name.outputTechnology = c.technology;
    wcscpy(name.monitorDevicePath, c.path);
    EXPECT_EQ(is_generic_monitor_name(name), c.generic) << c.path;
  }
}

}  // namespace
}  // namespace pelmar
