/*
 * Feeds the collector hand-set clock and capture times, with plain ints for textures, so that
 * window rules can be checked without a GPU or real waiting. Each test offers frames through a
 * fresh fixture, then looks at whether a window is collecting or ready, which requests were
 * abandoned and the earliest next start. The schedule and the candidate choice are the real ones,
 * so expected times and long edges follow from their constants and ladder.
 */
#include "video/quality/quality_window.h"

#include <stdexcept>

#include "base/testing.h"

namespace pelmar {
namespace {

// A stream at 60 frames a second, and a host that always wants a measurement.
struct Stream {
  Stream() {
    wanted.generation = 3;
    wanted.longEdge = 1920;
    wanted.maxLongEdge = 3840;
    wanted.width = 2560;
    wanted.height = 1440;
    wanted.fps = 60;
    wanted.bitrate = 10'000'000;
    wanted.frameBudget = 10'000'000 / 8 / 60;
  }

  bool offer(std::int64_t now, const VisualQualityRequest& request, bool native = true) {
    // The capture time runs 5 us ahead of the host's clock, so an expected t + 5 shows that the
    // capture time was stored and not `now`.
    return collector.offer(now, request, now + 5, native, [&] {
      if (copyFails) throw std::runtime_error("Quality window busy");
      // The copy's ordinal stands for the texture, so a skipped frame leaves no hole in the
      // numbering.
      return ++copies;
    });
  }
  bool offer(std::int64_t now) { return offer(now, wanted); }

  VisualQualityRequest wanted;
  std::vector<VisualQualityRequest> abandoned;
  QualityWindowSchedule schedule;
  // The callback holds `this` and the collector holds a pointer to `schedule`, so a Stream must
  // stay where it was built; a copy would still act on the first one.
  QualityWindowCollector<int> collector{
      {.abandon = [this](const VisualQualityRequest& r) { abandoned.push_back(r); }}, 60, schedule};
  int copies = 0;
  bool copyFails = false;
};

struct Collection : testing::Test, Stream {};

TEST_F(Collection, FourConsecutiveFramesMakeAWindow) {
  const std::int64_t t = 10'000'000;
  EXPECT_FALSE(offer(t));
  EXPECT_FALSE(offer(t + 16'000));
  // A repeated capture time is left out.
  EXPECT_FALSE(collector.offer(t + 16'001, wanted, t + 16'005, true, [&] { return ++copies; }));
  EXPECT_FALSE(offer(t + 32'000));
  EXPECT_TRUE(offer(t + 48'000));
  ASSERT_TRUE(collector.ready());
  EXPECT_TRUE(collector.busy());
  const auto& window = *collector.ready();
  EXPECT_EQ(window.request.startedAtUS, t + 5);
  EXPECT_TRUE(sameVisualQualityRequest(window.request, wanted));
  // With a 2560 capture measured at 1920, 1280 is the nearest rung below. The alternatives are
  // 2560, then 960; 3840 is out because 2560 already covers the capture.
  EXPECT_EQ(window.candidates, (QualityCandidates{1920, 1280, 2560}));
  ASSERT_EQ(window.frames.size(), 4u);
  EXPECT_EQ(window.frames[3].texture, 4);
  EXPECT_EQ(window.frames[3].timestampUS, t + 48'005);

  // While it is measured, frames are ignored.
  EXPECT_FALSE(offer(t + 64'000));
  EXPECT_EQ(copies, 4);
  EXPECT_TRUE(abandoned.empty());

  collector.finish(QualityWindowOutcome::reported, window.request, t + 400'000, false);
  EXPECT_FALSE(collector.busy());
  // Six seconds after the start at t, which is later than the 100 ms after finishing, t + 500'000.
  EXPECT_EQ(schedule.notBefore, t + 6'000'000);
}

TEST_F(Collection, AWindowEndsWhenItsRequestChangesOrFramesStopComing) {
  struct Case {
    const char* name;
    std::function<bool(Stream&, std::int64_t)> second;
  };
  const Case cases[] = {
      {"no request",
       [](Stream& c, std::int64_t now) { return c.offer(now, VisualQualityRequest{}); }},
      {"another bitrate",
       [](Stream& c, std::int64_t now) {
         VisualQualityRequest r = c.wanted;
         r.bitrate = 8'000'000;
         return c.offer(now, r);
       }},
      // Three frame intervals after the last.
      {"a gap", [](Stream& c, std::int64_t now) { return c.offer(now + 34'000); }},
      {"a frame in main memory",
       [](Stream& c, std::int64_t now) { return c.offer(now, c.wanted, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream test;
    const std::int64_t t = 10'000'000;
    test.offer(t);
    // With another bitrate the same call also tries to start a new window, but abandoning has just
    // set the 100 ms wait, so nothing is collecting afterwards.
    EXPECT_FALSE(c.second(test, t + 16'000));
    EXPECT_FALSE(test.collector.collecting());
    ASSERT_EQ(test.abandoned.size(), 1u);
    EXPECT_EQ(test.abandoned[0].startedAtUS, t + 5);
    // The next window waits 100 ms.
    EXPECT_GE(test.schedule.notBefore, t + 116'000);
    // The gap case offers its frame at t + 50'000, 50 ms after the first and over the limit of
    // 33'333 us, so its wait ends at t + 150'000; the others end at t + 116'000.
    EXPECT_LE(test.schedule.notBefore, t + 150'000);
    test.offer(test.schedule.notBefore - 1);
    EXPECT_FALSE(test.collector.collecting());
    test.offer(test.schedule.notBefore);
    EXPECT_TRUE(test.collector.collecting());
  }
}

TEST_F(Collection, AWindowOlderThanHalfASecondStartsAgain) {
  offer(10'000'000);
  // The host's clock, not the capture times, decides its age.
  collector.offer(10'600'000, wanted, 10'016'005, true, [&] { return ++copies; });
  // The age is 10'600'000 - 10'000'005 = 599'995 us, over the limit of 500'000, though the two
  // capture times are only 16 ms apart.
  EXPECT_EQ(abandoned.size(), 1u);
  EXPECT_FALSE(collector.collecting());
}

TEST_F(Collection, AFailedCopyPausesCollectionForThirtySeconds) {
  copyFails = true;
  EXPECT_FALSE(offer(10'000'000));
  // The window was opened before the copy was tried, so the host is told of its end even though it
  // holds no frame.
  EXPECT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(schedule.notBefore, 40'000'000);
  copyFails = false;
  offer(39'999'999);
  EXPECT_FALSE(collector.collecting());
  offer(40'000'000);
  EXPECT_TRUE(collector.collecting());
}

TEST_F(Collection, TheHostMayRefuseAWindowAndTwoStartInSixSeconds) {
  int asked = 0;
  QualityWindowCollector<int> refusing{
      {.admit = [&](const VisualQualityRequest&, std::int64_t) { return ++asked > 1; }},
      60,
      schedule};
  auto copy = [] { return 1; };
  refusing.offer(1'000'000, wanted, 1'000'000, true, copy);
  // A refusal by the host is not recorded as a start, so it uses up neither of the two places in
  // the schedule.
  EXPECT_FALSE(refusing.collecting());
  refusing.offer(1'016'000, wanted, 1'016'000, true, copy);
  EXPECT_TRUE(refusing.collecting());

  // Two windows that are given up, each after its 100 ms wait.
  refusing.abandon(1'020'000);
  refusing.offer(1'120'000, wanted, 1'120'000, true, copy);
  refusing.abandon(1'130'000);
  refusing.offer(1'300'000, wanted, 1'300'000, true, copy);
  // The 100 ms wait ended at 1'230'000, but the starts at 1'016'000 and 1'120'000 fill the six
  // seconds.
  EXPECT_FALSE(refusing.collecting());
  // Exactly six seconds after the older start, which is the first moment allowed.
  refusing.offer(7'016'000, wanted, 7'016'000, true, copy);
  EXPECT_TRUE(refusing.collecting());
}

TEST_F(Collection, AFailedMeasurementTurnsToTheNextAlternative) {
  for (std::int64_t t = 10'000'000; !offer(t); t += 16'000) {
  }
  // A copy, because the next line destroys the window it comes from.
  const VisualQualityRequest window = collector.ready()->request;
  collector.ready().reset();
  collector.finish(QualityWindowOutcome::failed, window, 10'500'000, false);
  EXPECT_EQ(schedule.notBefore, 40'500'000);
  offer(40'500'000);
  // 2560 has failed; 960 is next.
  EXPECT_TRUE(collector.collecting());
  for (std::int64_t t = 40'516'000; !offer(t); t += 16'000) {
  }
  EXPECT_EQ(collector.ready()->candidates.alternative, 960);
}

}  // namespace
}  // namespace pelmar
