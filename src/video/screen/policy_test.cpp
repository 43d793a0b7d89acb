/*
 * Exercises the rules that decide when a broken screen is rebuilt, on which display, with which
 * encoder and at which size. Time is passed in as plain values from a fixed start, so a minute of
 * failures or a long wait for a monitor runs without sleeping. The recovery and encoder cases feed
 * one object step by step, and each expectation depends on the calls before it.
 */
#include "base/testing.h"
#include "capture/capture_errors.h"
#include "video/screen/capture_lifetime.h"
#include "video/screen/encoder_choice.h"
#include "video/screen/recovery_policy.h"
#include "video/screen/video_request.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr TimePoint kStart{1000s};

TEST(CaptureLifetime, SilencesItsCallbacksAndIsLimitedToThree) {
  auto lifetime = std::make_shared<CaptureLifetime>();
  {
    // The block destroys this callback before the lifetime is reset below. Once the lifetime has
    // ended, the callback gives 0 instead of running.
    const auto doubled = lifetime->guard([](int value) { return 2 * value; });
    EXPECT_EQ(doubled(2), 4);
    lifetime->end();
    EXPECT_EQ(doubled(2), 0);
  }
  // Together with `lifetime`, which has ended but still exists, these take all three places, so a
  // fourth fails until the reset frees one.
  const CaptureLifetime second, third;
  EXPECT_FAILS(CaptureLifetime(), "GPU capture cleanup capacity exhausted");
  EXPECT_TRUE(CaptureLifetime::anyEnded());
  lifetime.reset();
  EXPECT_FALSE(CaptureLifetime::anyEnded());
  EXPECT_NO_THROW(CaptureLifetime());
}

TEST(ScreenRecoveryEvents, AdmitsEachKindOfFailureOnlySoOftenAMinute) {
  const std::tuple<const char*, bool, int> cases[] = {{capture_text::kLostDisplay, true, 2},
                                                      {capture_text::kNewGeometry, true, 8},
                                                      {capture_text::kNewGeometry, false, 2},
                                                      {capture_text::kEncoderSilent, true, 1},
                                                      {"Video channel closed", true, 0}};
  for (const auto& [reason, hadFrames, limit] : cases) {
    ScreenRecoveryEvents events;
    int admitted = 0;
    // All 60 calls fall within a minute of the first, so nothing is forgotten and the count is the
    // limit itself.
    for (int second = 0; second < 60; ++second) {
      admitted += events.admit(reason, kStart + Seconds(second), hadFrames);
    }
    EXPECT_EQ(admitted, limit) << reason;
    // At exactly 60 s the entry from second 0 has expired, which makes room for one more.
    EXPECT_EQ(events.admit(reason, kStart + 60s, hadFrames), limit > 0) << reason;
  }
}

TEST(ScreenRecoveryState, WaitsForADisplayToStayOrToStayAway) {
  using enum ScreenRecoveryState::Verdict;
  ScreenRecoveryState window;
  window.open(kStart);
  EXPECT_EQ(window.observe({L"A"}, kStart), wait);
  EXPECT_EQ(window.observe({L"B"}, kStart + 1s), wait);
  EXPECT_EQ(window.observe({L"B"}, kStart + 2400ms), wait);
  EXPECT_EQ(window.observe({L"B"}, kStart + 2500ms), startOnDisplay);
  EXPECT_EQ(window.observe({}, kStart + 3s), wait);
  // An unsettled look restarts the wait for absence. The count from 3 s is dropped, so 16 s starts
  // a new one and 28 s completes its 12 s.
  EXPECT_EQ(window.observe({.unsettled = true}, kStart + 4s), wait);
  EXPECT_EQ(window.observe({}, kStart + 16s), wait);
  EXPECT_EQ(window.observe({}, kStart + 28s), startWithoutDisplay);
  window.clear();
  EXPECT_FALSE(window.active());
}

TEST(EncoderChoice, StepsDownOnQualcommToH264AndThenToSmallSoftware) {
  const ScreenTerms terms{.hdrPQAccepted = true, .alternateEncoderAllowed = true};
  EncoderChoice choice(terms);
  VideoConfig config;
  const auto choose = [&] { return choice.choose({}, kQualcommVendor, true, config); };
  EXPECT_EQ(choose(), StreamEncoderOptions{.pq = true});
  EXPECT_TRUE(choice.stepDownOnQualcomm());
  // H.264 alone turns PQ off, although the display is still HDR.
  EXPECT_EQ(choose(), StreamEncoderOptions{.codec = VideoCodec::h264});
  EXPECT_FALSE(config.isModest());
  EXPECT_TRUE(choice.stepDownOnQualcomm());
  EXPECT_EQ(choose(), (StreamEncoderOptions{.codec = VideoCodec::h264, .software = true}));
  EXPECT_TRUE(config.isModest());
  EXPECT_FALSE(choice.stepDownOnQualcomm());
}

TEST(VideoRequest, TheAutomaticModeTakesOnlyItsOwnSteps) {
  const ScreenTerms terms{.streamVideo = true, .configurationVersion = 2, .longEdgeChoice = true};
  const auto parse = [&](const Json& change) {
    Json request = {{"automatic", true}, {"longEdge", 1920}, {"bitrate", 30'000'000}};
    // A change overwrites or adds keys in a request that is otherwise the same.
    request.update(change);
    return parse_video_request(request, {}, terms);
  };
  EXPECT_EQ(parse({{"automaticMaxLongEdge", 2560}}).value().config.automaticMaxLongEdge, 2560);
  for (const Json& change :
       {Json{{"longEdge", 2560}}, Json{{"bitrate", 25'000'000}}, Json{{"bitrate", 60'000'000}},
        Json{{"bitrate", 3'000'000}}, Json{{"fixedVideo", true}}, Json{{"automatic", 1}},
        Json{{"displayID", -1}}, Json{{"advancedVideo", {{"field", "chunkBytes"}}}},
        Json{{"automatic", false}, {"automaticMaxLongEdge", 1920}}}) {
    EXPECT_FALSE(parse(change)) << change;
  }
}

TEST(FitLongEdge, ScalesDownToEvenSides) {
  EXPECT_EQ(fit_long_edge({1080, 1920}, 1280), (PixelSize{720, 1280}));
  // 768 * 1280 / 1366 is about 719.6, which goes down to the even 718.
  EXPECT_EQ(fit_long_edge({1366, 768}, 1280), (PixelSize{1280, 718}));
  EXPECT_EQ(fit_long_edge({3, 1}, 0), (PixelSize{2, 2}));
}

}  // namespace
}  // namespace pelmar
