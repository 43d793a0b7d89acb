#include "viewer/window/viewer_layout.h"

#include "base/testing.h"

namespace pelmar {
namespace {

TEST(ViewerLayout, ToolbarWrapsAndPushesTheSurfaceDown) {
  const WindowLayout wide = layout_window(
      {.clientWidth = 1084, .clientHeight = 720, .toolbarShown = true, .monitorsShown = false});
  EXPECT_EQ(wide.buttons[0].left, 8);
  EXPECT_EQ(wide.buttons[5].top, 36);
  EXPECT_EQ(wide.surface.top, 76);
  // With one display the status line takes the width.
  EXPECT_EQ(wide.status.right - wide.status.left, 1084 - 50);

  const WindowLayout narrow =
      layout_window({.clientWidth = 300, .clientHeight = 720, .toolbarShown = true});
  EXPECT_EQ(narrow.buttons[2].top, 36 + 38);
  EXPECT_EQ(narrow.buttons[2].left, 8);
  EXPECT_GT(narrow.surface.top, wide.surface.top);

  const WindowLayout scaled = layout_window({.clientWidth = 1600,
                                             .clientHeight = 1000,
                                             .dpi = 144,
                                             .toolbarShown = true,
                                             .monitorsShown = true,
                                             .passwordShown = true});
  EXPECT_EQ(scaled.monitors.left, 1600 - 12 - 255);
  EXPECT_EQ(scaled.password.top, 114 + 6);
  EXPECT_EQ(scaled.surface.top, 114 + 6 + 51);

  const WindowLayout hidden = layout_window({.clientWidth = 800, .clientHeight = 600});
  EXPECT_EQ(hidden.surface.top, 34);
  const WindowLayout full =
      layout_window({.clientWidth = 800, .clientHeight = 600, .fullscreen = true});
  EXPECT_EQ(full.surface.top, 0);
}

TEST(ViewerLayout, AButtonGrowsOnlyWhereItsTextWouldBeCut) {
  // "설정" fits its 72 pixels; a longer translation of it widens the button and moves the next.
  const auto settings = static_cast<std::size_t>(ToolbarButton::settings);
  std::array<int, kToolbarButtons> widths{30, 40, 40, 30, 40, 40};
  const WindowLayout fits =
      layout_window({.clientWidth = 1084, .toolbarShown = true, .textWidths = widths});
  EXPECT_EQ(fits.buttons[settings].right - fits.buttons[settings].left, 72);
  widths[settings] = 90;
  const WindowLayout wider =
      layout_window({.clientWidth = 1084, .toolbarShown = true, .textWidths = widths});
  EXPECT_EQ(wider.buttons[settings].right - wider.buttons[settings].left, 90 + 24);
  EXPECT_EQ(wider.buttons[settings + 1].left, wider.buttons[settings].right + 6);
  const WindowLayout scaled =
      layout_window({.clientWidth = 1600, .dpi = 144, .toolbarShown = true, .textWidths = widths});
  EXPECT_EQ(scaled.buttons[settings].right - scaled.buttons[settings].left, 90 + 36);

  // In full screen it grows too, but never past the room the toolbar has.
  const FullscreenToolbarLayout grown = layout_fullscreen_toolbar(1920, 96, false, {0, 0, 90, 0});
  EXPECT_EQ(grown.buttons[2].right - grown.buttons[2].left, 90 + 24);
  const FullscreenToolbarLayout narrow = layout_fullscreen_toolbar(120, 96, false, {0, 0, 300, 0});
  EXPECT_EQ(narrow.buttons[2].right - narrow.buttons[2].left, 120 - 24 - 10);
}

TEST(ViewerLayout, TheFullscreenToolbarStaysInsideItsRoom) {
  EXPECT_EQ(layout_fullscreen_toolbar(1920, 96, true).size.cx, 46);
  const FullscreenToolbarLayout expanded = layout_fullscreen_toolbar(1920, 96, false);
  EXPECT_EQ(expanded.size.cy, 44);
  EXPECT_EQ(expanded.buttons[3].right + 4 + 2, expanded.size.cx);
  EXPECT_GT(layout_fullscreen_toolbar(200, 96, false).size.cy, 44);  // Wrapped.

  const SIZE client{1000, 700};
  const SIZE toolbar{100, 44};
  EXPECT_EQ(place_in_free_room(client, toolbar, 96, 1.0, 0.0).x, 1000 - 12 - 100);
  double x = 0.5;
  double y = 0.5;
  fractions_for_point(client, toolbar, 96, {-500, 5000}, x, y);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 1.0);
}

TEST(ViewerLayout, QualityChoicesFollowTheHost) {
  EXPECT_EQ(frame_rate_choices(false, Json::object()), (std::vector<int>{30, 60, 120}));
  EXPECT_TRUE(
      frame_rate_choices(false, {{"windowsVideoFrameRates", {15, 30, 60, 90, 120, 30}}}).empty());
  EXPECT_TRUE(frame_rate_choices(false, {{"windowsVideoFrameRates", {25, 30}}}).empty());
  EXPECT_EQ(video_choice_label(VideoChoice::bitrate, 7'500'000), L"7.5 Mbps");
  EXPECT_EQ(video_choice_label(VideoChoice::bitrate, 10'000'000), L"10 Mbps");
  EXPECT_EQ(video_choice_label(VideoChoice::frameRate, 60), L"60 FPS");
  // A Mac starts on its middle entry when the long edge is the source size.
  EXPECT_EQ(long_edge_choices(true)[choice_index(long_edge_choices(true), 0)], 2560);
  EXPECT_EQ(scale_percent_at(true, 0), 0);
  EXPECT_EQ(scale_percent_at(true, 5), 200);
  EXPECT_EQ(scale_percent_at(false, 0), 100);
  EXPECT_EQ(scale_position_of(false, 250), 4);

  const Json mac = {{"supportsDisplayFit", true},
                    {"supportsDesktopScale", true},
                    {"tabletViewportScaleVersion", 1}};
  EXPECT_TRUE(display_fit_supported(mac));
  for (const char* key : {"supportsDisplayFit", "supportsDesktopScale"}) {
    Json without = mac;
    without.erase(key);
    EXPECT_FALSE(display_fit_supported(without)) << key;
  }
  Json later = mac;
  later["tabletViewportScaleVersion"] = 2;
  EXPECT_FALSE(display_fit_supported(later));
  EXPECT_FALSE(display_fit_supported(Json::array()));
}

TEST(ViewerLayout, QuickPressesCountUpToThreeAndStartAgain) {
  ClickCounter clicks;
  const SIZE area{4, 4};
  std::vector<int> counts;
  for (std::uint32_t time : {1000u, 1200u, 1400u, 1600u}) {
    counts.push_back(clicks.press(time, {10, 10}, 500, area));
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 1}));
  EXPECT_EQ(clicks.press(1700, {13, 10}, 500, area), 1);  // Too far away.
  EXPECT_EQ(clicks.press(2300, {13, 10}, 500, area), 1);  // Too late.
}

}  // namespace
}  // namespace pelmar
