#include <gtest/gtest.h>

#include "capture/capture_errors.h"
#include "capture/capture_policy.h"
#include "capture/capture_watches.h"

namespace pelmar {
namespace {

TimePoint at(int milliseconds) { return TimePoint(Milliseconds(milliseconds)); }

TEST(CapturePolicy, ClassifiesLayouts) {
  using enum CapturePolicyReason;
  const struct {
    std::vector<PixelSize> monitors;
    SessionRaster raster;
    CapturePolicyReason expected;
  } cases[] = {
      {{}, {}, incompleteLayout},
      {{{1999, 1000}}, {}, none},
      {{{2000, 1000}}, {}, ultrawideSingle},
      {{{3440, 1440}}, {false, 3440, 1440}, none},
      {{{3440, 1440}}, {false, 2560, 1080}, ultrawideSingle},
      {{{3440, 1440}}, {true}, none},
      {{{3440, 1440}, {1920, 1080}}, {}, none},
      {{{1080, 1920}, {1920, 1080}}, {}, none},
      {{{1080, 1920}, {3440, 1440}}, {true}, ultrawidePortrait},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(classify_layout(each.monitors, each.raster), each.expected) << &each - cases;
  }
}

TEST(DisplayFitFailureText, ChangesOnlyWhenAFitGaveNoFrame) {
  using namespace capture_text;
  const std::pair<const char*, const char*> cases[] = {
      {kLostSurface, kNoSurfaceAfterFit},   {kUnavailable, kNoFirstFrameAfterFit},
      {kNewTexture, kNoFirstFrameAfterFit}, {kDeviceReset, kDeviceReset},
      {kEncoderSilent, kEncoderSilent},     {kSecureDesktop, kSecureDesktop}};
  for (const auto& [text, mapped] : cases) {
    EXPECT_EQ(display_fit_failure_text(true, false, text), mapped);
    EXPECT_EQ(display_fit_failure_text(true, true, text), text);
    EXPECT_EQ(display_fit_failure_text(false, false, text), text);
  }
}

TEST(FrameSchedule, NeitherDriftsNorCatchesUp) {
  FrameSchedule schedule;
  schedule.restart(at(0));
  EXPECT_EQ(schedule.advance(at(7), 50, {}), at(20));
  EXPECT_EQ(schedule.advance(at(25), 50, Milliseconds(1)), at(41));
  EXPECT_EQ(schedule.advance(at(500), 50, {}), at(500));
  EXPECT_EQ(schedule.advance(at(501), 50, {}), at(520));
}

TEST(FullScreenWatch, WatchesOnlyTheFirstSecondsOfAWindow) {
  const int window = 0;
  FullScreenWatch watch;
  EXPECT_FALSE(watch.fires(false, at(9000)));
  watch.observe(&window, at(10'000));
  EXPECT_FALSE(watch.fires(true, at(12'000)));
  watch.observe(&window, at(14'000));
  EXPECT_FALSE(watch.fires(false, at(14'999)));
  EXPECT_TRUE(watch.fires(false, at(15'000)));

  EXPECT_FALSE(watch.fires(true, at(18'000)));
  EXPECT_FALSE(watch.fires(false, at(60'000)));
  watch.rearm(at(60'000));
  EXPECT_TRUE(watch.fires(false, at(63'000)));
  watch.observe(nullptr, at(63'000));
  EXPECT_FALSE(watch.fires(false, at(70'000)));
}

TEST(InputStallWatch, NeedsTwoInputsAndTwoSeconds) {
  InputStallWatch watch;
  watch.reset(5);
  EXPECT_FALSE(watch.fires(false, 6, at(1000)));
  EXPECT_FALSE(watch.fires(false, 6, at(9000)));
  EXPECT_FALSE(watch.fires(true, 7, at(9000)));
  EXPECT_FALSE(watch.fires(false, 9, at(20'000)));
  EXPECT_FALSE(watch.fires(false, 9, at(21'999)));
  EXPECT_TRUE(watch.fires(false, 9, at(22'000)));
}

TEST(DetachWatch, NeedsTwoAbsencesInARowOfAMonitorThatWasThere) {
  // + is present, - absent, ? unknown, and ! an absence that fires.
  for (const std::string_view answers : {"---", "?---", "+-+-+", "+-?-!", "+-!--+-!"}) {
    DetachWatch watch;
    for (const char answer : answers) {
      const auto present = answer == '?' ? std::nullopt : std::optional(answer == '+');
      EXPECT_EQ(watch.fires(present), answer == '!') << answers;
    }
  }
}

TEST(ModeSettleWindow, OpensForAFewSecondsAfterAChangeOnly) {
  const std::optional<TimePoint> never;
  const struct {
    std::optional<int> seenMs;
    std::optional<TimePoint> programChange;
    int nowMs;
    bool open;
  } cases[] = {
      // A first start, or a refusal long after any change, is final.
      {{}, never, 10'000, false},
      {{}, at(1'000), 10'000, false},
      // The window runs from the change, not from the opening that meets the refusal.
      {{}, at(9'000), 10'000, true},
      {{}, at(7'000), 10'000, false},
      {9'500, never, 10'000, true},
      {6'999, never, 10'000, false},
      {6'000, at(8'000), 10'000, true},
  };
  for (const auto& each : cases) {
    ModeSettleWindow window;
    if (each.seenMs) window.sawChange(at(*each.seenMs));
    EXPECT_EQ(window.open(at(each.nowMs), each.programChange), each.open) << &each - cases;
  }
}

}  // namespace
}  // namespace pelmar
