#include <gmock/gmock.h>

#include "display/mode_hold.h"
#include "display/nvidia_display_api.h"
#include "display/topology_snapshot.h"

namespace pelmar {
namespace {

using testing::FieldsAre;

TEST(DisplayId, IsFnvOverWholeUnits) {
  EXPECT_EQ(display_id(L"a"), 0xE40C292CU);
  EXPECT_NE(display_id(L"\u0161"), display_id(L"a"));
}

TEST(FitDesktopImage, CentresWithBarsOnEitherAxis) {
  const auto letterbox = fit_desktop_image(1920, 1080, 2560, 1600);
  EXPECT_THAT(letterbox.PathSourceSize, FieldsAre(2560, 1600));
  EXPECT_THAT(letterbox.DesktopImageRegion, FieldsAre(0, 80, 2560, 1520));
  EXPECT_THAT(letterbox.DesktopImageClip, FieldsAre(0, 0, 1920, 1080));
  EXPECT_THAT(fit_desktop_image(1280, 1024, 1920, 1080).DesktopImageRegion,
              FieldsAre(285, 0, 1635, 1080));
}

TEST(DisplayTopology, ApplyRefitsTheDesktopImage) {
  DisplayTopology topology{.sourceModeIndex = 0, .targetModeIndex = 1, .virtualModeAware = true};
  topology.config.paths.resize(1);
  topology.config.modes.resize(3);
  topology.config.paths[0].targetInfo.desktopModeInfoIdx = 2;
  topology.config.modes[0].sourceMode = {1920, 1080};
  topology.config.modes[1].targetMode.targetVideoSignalInfo.activeSize = {2560, 1600};
  EXPECT_FALSE(topology.sourceModeMatches());

  EXPECT_FALSE(topology.apply(32769, 1024, DISPLAYCONFIG_SCALING_STRETCHED, false));
  EXPECT_EQ(display_path_entry(topology).sourceWidth, 1920U);
  topology.apply(1280, 1024, DISPLAYCONFIG_SCALING_STRETCHED, false);
  EXPECT_TRUE(topology.sourceModeMatches());
  EXPECT_EQ(display_path_entry(topology).sourceWidth, 1280U);
}

TEST(NvidiaDisplayApi, IsNotReadyWithoutTheDriver) {
  NvidiaDisplayApi api = nvapi_load();
  std::uint32_t id = 0;
  EXPECT_FALSE(api.ready);
  EXPECT_FALSE(nvapi_display_id(api, LR"(\\.\DISPLAY1)", id));
  nvapi_unload(api);
}

TEST(DisplayModeHold, WithoutTheDriverNothingIsTriedOrJournalled) {
  DisplayModeHold hold(LR"(\\.\DISPLAY1)");
  DEVMODEW base{};
  base.dmPelsWidth = 1920;
  base.dmPelsHeight = 1080;
  EXPECT_FALSE(hold.prepare(base));
  EXPECT_FALSE(hold.set(1920, 1080, 2560, 1080));
  EXPECT_FALSE(hold.recordArmed());
  EXPECT_FALSE(hold.trialActive());
  // No trial: nothing to revert.
  EXPECT_TRUE(hold.revertIfChanged());
}

}  // namespace
}  // namespace pelmar
