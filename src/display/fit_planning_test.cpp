/*
 * Pins down the size arithmetic, the ranking of modes, the scale calculation and the test for a
 * generic monitor. The inputs are plain values, so the expected numbers can be worked out by hand
 * and no display is touched.
 */
#include "display/fit_planning.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

// The fields are width, height, rate, depth, orientation and the valid mark, the order that
// FieldsAre follows below.
constexpr ModeSize kFullHd{1920, 1080, 60, 32, 0, true};

TEST(FitPlanning, FittedSizesKeepTheRequestsShapeInsideTheBase) {
  // The full height is kept: 1080 * 1000 / 700 = 1542.86, which is rounded down to the even 1542.
  EXPECT_THAT(fitted_size(1000, 700, kFullHd, ""), FieldsAre(1542, 1080, 60, 32, 0, true));
  EXPECT_THAT(fitted_size(2560, 1600, kFullHd, "large"), FieldsAre(1728, 1080, 60, 32, 0, true));
  // No valid size comes from a portrait request, an unknown scale word, or a base of 800x600,
  // where this shape has room for only 800x500.
  EXPECT_FALSE(fitted_size(1080, 1920, kFullHd, "").valid);
  EXPECT_FALSE(fitted_size(2560, 1600, kFullHd, "huge").valid);
  EXPECT_FALSE(fitted_size(2560, 1600, {800, 600, 60, 32, 0, true}, "").valid);

  // Here the base keeps its width and gains height: 1920 / 1.6 = 1200. A request that already has
  // the base's shape gives no size.
  EXPECT_THAT(fit_display_size(2560, 1600, kFullHd), FieldsAre(1920, 1200, 60, 32, 0, true));
  EXPECT_FALSE(fit_display_size(1920, 1080, kFullHd).valid);
}

TEST(FitPlanning, TheVirtualDisplayIsScaledIntoItsWindow) {
  EXPECT_FALSE(fit_display_scale(390, 844).valid);
  EXPECT_THAT(fit_display_scale(2796, 1290), FieldsAre(2796, 1290, 60, 32, 0, true));
  // Small requests grow and large ones shrink by one factor for both sides: 800x500 times 1.2 is
  // 960x600, and 8000x4000 times 0.512 is 4096x2048.
  EXPECT_THAT(fit_display_scale(800, 500), FieldsAre(960, 600, 60, 32, 0, true));
  EXPECT_THAT(fit_display_scale(8000, 4000), FieldsAre(4096, 2048, 60, 32, 0, true));
}

TEST(FitPlanning, CandidatesTallerThanTheFitComeClosestFirst) {
  const std::vector<ModeSize> modes{kFullHd,
                                    {1920, 1200, 60, 32, 0, true},
                                    {1920, 1200, 30, 32, 0, true},
                                    {2560, 1600, 60, 32, 0, true},
                                    {1920, 1200, 75, 32, 0, true}};
  // Index 0 is no taller than the fit's 1080 rows and index 2 has only 30 Hz. The exact request at
  // index 3 comes first; the 75 Hz mode at index 4 is accepted only when the last argument is
  // true.
  EXPECT_THAT(ranked_candidates(modes, kFullHd, 1080, 2560, 1600, true), ElementsAre(3, 1, 4));
  EXPECT_THAT(ranked_candidates(modes, kFullHd, 1080, 2560, 1600, false), ElementsAre(3, 1));
}

TEST(FitPlanning, BestListedModePrefersTheRightShape) {
  const std::vector<ModeSize> modes{
      {1280, 720, 60, 32, 0, true}, {1280, 800, 60, 32, 0, true}, {1680, 1050, 60, 32, 0, true}};
  // The display has the request's shape already.
  EXPECT_EQ(best_listed_mode(modes, 1280, 720, kFullHd), std::nullopt);
  // Indexes 1 and 2 both have the ratio 1.6 and the larger one is chosen. With 1280x800 as the
  // current mode the shape is already right, so there is no choice.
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
  // Without a reference the percent passes through. By reference the ratios are 1536 / 1152 = 1.33
  // and 2048 / 2048 = 1, and the smaller leaves 150. With the 1024x1024 reference they are 1.5 and
  // 2, and the larger gives 300.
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
  // After two matches, one of them in lower case, each case breaks a single condition: the forced
  // name, the EDID ids, the output, and the path, which is once a different one and once too short
  // for the prefix.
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

TEST(FitPlanning, ALargerModeForARememberedFitPrefersItsSizeThenItsShapeThenTheLowest) {
  const ModeSize current{1920, 1080, 60, 32, 0, true};
  const auto mode = [](std::int32_t w, std::int32_t h, std::int32_t hz = 60) {
    return ModeSize{w, h, hz, 32, 0, true};
  };
  struct Case {
    std::vector<ModeSize> modes;
    std::int32_t fitWidth, fitHeight;
    // An index into modes, or empty if no mode qualifies, as for the fit of 0x0 in the last case.
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      // The fit's own size wins over a lower mode of its shape.
      {{mode(2880, 1800), mode(2560, 1600), mode(3840, 2400)}, 2560, 1600, 1},
      // Without it, the fit's shape wins over the current shape, then the lower one.
      {{mode(3840, 2160), mode(3840, 2400), mode(2880, 1800)}, 2560, 1600, 2},
      // The current shape serves when the fit's shape is not listed.
      {{mode(2560, 1440), mode(3840, 2160), mode(2560, 1600, 30)}, 2560, 1600, 1},
      // Not higher than the current mode, lower than the fit, another rate or too high: none.
      {{mode(1920, 1080), mode(1920, 1200, 59), mode(2000, 1125), mode(5760, 3240)},
       2560,
       1440,
       std::nullopt},
      {{mode(2560, 1600)}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(larger_listed_mode(c.modes, current, c.fitWidth, c.fitHeight), c.chosen)
        << c.fitWidth << "x" << c.fitHeight;
  }
}

}  // namespace
}  // namespace pelmar
