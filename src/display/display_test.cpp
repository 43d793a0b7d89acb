#include <gmock/gmock.h>

#include <deque>

#include "display/mode_hold.h"
#include "display/mode_lease.h"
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

DEVMODEW sized(DWORD width, DWORD height) {
  DEVMODEW mode{};
  mode.dmPelsWidth = width;
  mode.dmPelsHeight = height;
  mode.dmDisplayFrequency = 60;
  mode.dmBitsPerPel = 32;
  return mode;
}

// A driver that reports the old mode for a while: only that is waited out, and not for ever.
TEST(ReadModeAfterChange, WaitsOutOnlyTheOldMode) {
  const DEVMODEW before = sized(1920, 1080);
  const DEVMODEW target = sized(1680, 1050);
  const DEVMODEW other = sized(1280, 720);
  struct Case {
    const char* name;
    DEVMODEW from;
    std::deque<std::optional<DEVMODEW>> reads;
    std::optional<DWORD> width;
    Milliseconds paused;
  };
  const std::vector<Case> cases{
      {"at once", before, {target}, 1680, Milliseconds{0}},
      {"late", before, {before, before, before, target}, 1680, Milliseconds{300}},
      {"never", before, std::deque<std::optional<DEVMODEW>>(20, before), 1920, Milliseconds{1400}},
      {"somebody else's", before, {before, other, target}, 1280, Milliseconds{100}},
      {"unreadable", before, {std::nullopt, target}, std::nullopt, Milliseconds{0}},
      {"the same mode again", target, {target}, 1680, Milliseconds{0}},
  };
  for (Case test : cases) {
    Milliseconds paused{0};
    const auto mode = read_mode_after_change(
        [&] {
          auto next = test.reads.front();
          test.reads.pop_front();
          return next;
        },
        test.from, target, [&](Milliseconds pause) { paused += pause; });
    EXPECT_EQ(mode ? std::optional(mode->dmPelsWidth) : std::nullopt, test.width) << test.name;
    EXPECT_EQ(paused, test.paused) << test.name;
  }
}

}  // namespace
}  // namespace pelmar
