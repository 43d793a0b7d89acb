/*
 * Checks the S2 rate path from the bottom up: first the round trip window and the rate controller
 * alone, then the reports together with a real S2Sender, and last the whole path over a simulated
 * link. The controller is driven by two ready-made sets of conditions, one calm and one pressed.
 * The report tests share a fixture that has already pushed ten units, and pass their own times in.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing.h"
#include "video/send/link_simulation.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using simulation::kOffer;
using simulation::kStart;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(RoundTripWindow, KeepsHonestSamplesOfTheLast30Seconds) {
  RoundTripWindow window;
  for (const double nonsense : {kNaN, kInfinity, -0.001, 30.001}) window.sample(nonsense, 10, true);
  window.sample(0.05, kNaN, true);
  EXPECT_EQ(window.size(), 0U);
  EXPECT_FALSE(window.minimum(10));

  window.sample(0.12, 10, false);
  EXPECT_EQ(window.minimum(10), 0.12) << "a sample that waited behind video is better than none";
  window.sample(0.20, 11, false);
  EXPECT_EQ(window.size(), 1U) << "but it does not raise the minimum";
  window.sample(0.08, 10, true);
  window.sample(0.05, 12, false);
  EXPECT_EQ(window.minimum(12), 0.05) << "it may lower it";
  EXPECT_EQ(window.cachedMinimum(), 0.05);
  EXPECT_EQ(window.minimum(42.5), std::nullopt) << "older than 30 s";
  EXPECT_EQ(window.minimum(11), 0.08) << "the lower one lies in the future";
  window.sample(0.3, 45, true);
  EXPECT_EQ(window.size(), 1U) << "the old ones were forgotten";

  for (int i = 0; i < 200; ++i) window.sample(1 + i / 1000.0, 50 + i / 100.0, true);
  // Of the 200 samples the last 128 remain, from i = 72 on, so the lowest is 1 + 0.072.
  EXPECT_EQ(window.size(), RoundTripWindow::kMostEntries);
  EXPECT_DOUBLE_EQ(*window.minimum(53), 1.072);
}

// A calm, fresh link that receives what is sent.
S2Conditions calm(double received) {
  // The oldest unreported unit is 0.05 s old, which is within the round trip of 0.04 s plus the
  // slack of 0.1 s, so no queue is counted.
  return {.backlog = 0.01,
          .historyAge = 0.05,
          .undeliveredBytes = 1000,
          .minRtt = 0.04,
          .sinceProgress = 0.05,
          .measuredRate = received};
}

// Both signs of pressure are present: a backlog of 0.3 s against the limit of 0.16 s, and a queue
// of 0.5 - 0.04 - 0.1 = 0.36 s against 0.16 s. When no received rate is given, a cut can only go
// to 0.8 times the bitrate.
S2Conditions pressed(std::uint64_t counter, std::optional<double> received = std::nullopt) {
  return {.backlog = 0.3,
          .historyAge = 0.5,
          .undeliveredBytes = 1'000'000,
          .minRtt = 0.04,
          .sinceProgress = 0.05,
          .measuredRate = received,
          .feedbackCounter = counter};
}

TEST(S2RateControl, StartsAtTenMegabitsWithinItsBounds) {
  S2RateControl rate;
  // The rows hold the configured bitrate, the maximum after clamping to 3 to 20 Mbit/s, and the
  // start, which is the lower of that maximum and 10 Mbit/s.
  for (const auto& [configured, max, start] : {std::tuple{1'000'000, 3'000'000, 3'000'000},
                                               {8'000'000, 8'000'000, 8'000'000},
                                               {15'000'000, 15'000'000, 10'000'000},
                                               {500'000'000, 20'000'000, 10'000'000}}) {
    rate.reset(configured);
    EXPECT_EQ(rate.maxBitrate(), max) << configured;
    EXPECT_EQ(rate.bitrate(), start) << configured;
  }
}

// Steps of an eighth of a second, which doubles count exactly.
constexpr double kTick = 0.125;

// The times from `from` up to `to`, `step` apart.
std::vector<double> ticks(double from, double to, double step = kTick) {
  std::vector<double> times;
  for (int i = 0; from + i * step < to; ++i) times.push_back(from + i * step);
  return times;
}

TEST(S2RateControl, CutsAfterAQuarterSecondOfPressureAndOnceAReportHasCome) {
  S2RateControl rate;
  rate.reset(20'000'000);
  EXPECT_FALSE(rate.step(100, pressed(1)));
  EXPECT_FALSE(rate.step(100.0625, pressed(1))) << "steps are 0.1 s apart";
  EXPECT_FALSE(rate.step(100.125, pressed(1)));
  EXPECT_TRUE(rate.step(100.25, pressed(1)));
  EXPECT_EQ(rate.bitrate(), 8'000'000);
  EXPECT_TRUE(rate.holding());
  // Pressure goes on, but the viewer has received nothing since: no second cut.
  for (const double t : ticks(100.375, 103)) EXPECT_FALSE(rate.step(t, pressed(1)));
  // It has: the cut goes to 0.9 times what it measured, when that is lower than 0.8 times.
  EXPECT_TRUE(rate.step(103, pressed(2, 5'000'000)));
  EXPECT_EQ(rate.bitrate(), 4'500'000);
  std::uint64_t counter = 3;
  // The counter grows with each step, so the hold no longer blocks and the cuts follow at their
  // spacing: 4,500,000 goes to 3,600,000 and then to 2,880,000, which is raised to the lowest
  // bitrate.
  for (const double t : ticks(103.125, 110)) rate.step(t, pressed(++counter));
  EXPECT_EQ(rate.bitrate(), S2RateControl::kMinBitrate);
}

TEST(S2RateControl, RisesOnlyWhileTheViewerReceivesMostOfWhatIsSent) {
  S2RateControl rate;
  rate.reset(12'000'000);
  // A cut from 10,000,000 to 8,000,000 comes first, so that there is room to climb and a hold to
  // release.
  rate.step(10, pressed(1));
  rate.step(10.25, pressed(1));
  ASSERT_EQ(rate.bitrate(), 8'000'000);
  // Calm, but the viewer gets less than 60 %.
  for (const double t : ticks(10.375, 15)) EXPECT_FALSE(rate.step(t, calm(4'000'000)));
  EXPECT_TRUE(rate.holding());
  double risen = 0;
  // 7,000,000 is more than 60 % of 8,000,000, which is 4,800,000, so calm counts from 15 on and
  // the hold ends at 15.5.
  for (const double t : ticks(15, 17)) {
    if (rate.step(t, calm(7'000'000))) {
      risen = t;
      break;
    }
  }
  EXPECT_EQ(risen, 16) << "a second of calm";
  EXPECT_FALSE(rate.holding());
  EXPECT_EQ(rate.bitrate(), 8'960'000);
  for (const double t : ticks(risen, 40)) rate.step(t, calm(1e9));
  EXPECT_EQ(rate.bitrate(), 12'000'000) << "up to its maximum";
  // Without a round trip the link is not known to be calm.
  rate.reset(12'000'000);
  S2Conditions unknown = calm(1e9);
  unknown.minRtt.reset();
  for (const double t : ticks(50, 60)) EXPECT_FALSE(rate.step(t, unknown));
}

TEST(S2RateControl, AbsurdConditionsChangeNothingOrOverflowNothing) {
  S2RateControl rate;
  rate.reset(20'000'000);
  EXPECT_FALSE(rate.step(kNaN, pressed(1)));
  EXPECT_FALSE(rate.step(kInfinity, pressed(1)));
  for (const double t : ticks(0, 30, 0.1)) {
    // The endless backlog causes one cut. With no usable round trip nothing counts as fresh, so
    // the hold then blocks the others.
    rate.step(t, {.backlog = kInfinity,
                  .historyAge = kNaN,
                  .undeliveredBytes = std::numeric_limits<std::uint64_t>::max(),
                  .minRtt = -kInfinity,
                  .sinceProgress = kNaN,
                  .measuredRate = kNaN,
                  .feedbackCounter = std::numeric_limits<std::uint64_t>::max()});
    EXPECT_GE(rate.bitrate(), S2RateControl::kMinBitrate);
  }
  for (const double t : ticks(30, 90, 0.1)) {
    // The huge received rate only permits a rise and does not set its size, so the bitrate climbs
    // in its usual steps up to the maximum.
    rate.step(t, {.minRtt = 1e300, .sinceProgress = 0, .measuredRate = 1e300});
    EXPECT_LE(rate.bitrate(), S2RateControl::kMaxBitrate);
  }
}

struct S2ReportsTest : testing::Test {
  S2ReportsTest() {
    sender.reset(kOffer);
    // Ten units of 1000 bytes: the first ends at 1000 in the stream and the last at 10,000.
    for (int i = 0; i < 10; ++i) push(1000, kStart + i * 10ms);
  }
  void push(std::size_t size, TimePoint at) {
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, so
    // the pushing has a void helper.
    ASSERT_TRUE(sender.push({.records = RecordBytes(size, 1), .key = true, .outputAt = at}));
  }

  S2Sender sender;
  S2Reports reports;
};

TEST_F(S2ReportsTest, TakesOnlyFeedbackThatFitsWhatWasSent) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(reports.takeFeedback(4000, 3000, kStart, sender));
  EXPECT_EQ(sender.historySize(), 6U) << "the retired units are forgotten";
  struct Case {
    std::uint64_t retired, received;
  };
  // In turn: retired falls, retired passes the 10,000 pushed, received falls, received passes
  // retired, and the last two lie far beyond what was pushed.
  for (const Case bad : {Case{3999, 3000}, Case{10'001, 3000}, Case{5000, 2999}, Case{5000, 5001},
                         Case{kMost, kMost}, Case{kMost, 0}}) {
    EXPECT_FALSE(reports.takeFeedback(bad.retired, bad.received, kStart + 1ms, sender))
        << bad.retired << " " << bad.received;
  }
  EXPECT_EQ(reports.delivered(), 4000U);
  EXPECT_EQ(reports.received(), 3000U);
  EXPECT_TRUE(reports.takeFeedback(10'000, 10'000, kStart + 1ms, sender));
  EXPECT_EQ(sender.historySize(), 0U);
  EXPECT_EQ(reports.conditions(kStart + 2ms, sender).undeliveredBytes, 0U);
}

TEST_F(S2ReportsTest, MeasuresTheReceiveRateOverAtLeastHalfASecond) {
  // The first report only opens the measurement, at 1000 bytes.
  reports.takeFeedback(1000, 1000, kStart, sender);
  EXPECT_FALSE(reports.receiveRate(kStart));
  reports.takeFeedback(2000, 2000, kStart + 400ms, sender);
  EXPECT_FALSE(reports.receiveRate(kStart + 400ms)) << "too short";
  reports.takeFeedback(6000, 6000, kStart + 1s, sender);
  // The report at 400 ms left the measurement open, so this one covers 5000 bytes in 1 s, which is
  // 40,000 bits a second.
  EXPECT_DOUBLE_EQ(*reports.receiveRate(kStart + 1s), 40'000);
  EXPECT_FALSE(reports.receiveRate(kStart + 3001ms)) << "measured more than 2 s ago";
  // After more than 5 s the measurement starts afresh.
  reports.takeFeedback(10'000, 10'000, kStart + 7s, sender);
  // The current measurement began at 1 s, so the report at 7 s comes 6 s into it.
  EXPECT_FALSE(reports.receiveRate(kStart + 7s));
  EXPECT_DOUBLE_EQ(reports.conditions(kStart + 8s, sender).sinceProgress, 1.0);
}

TEST_F(S2ReportsTest, MeasuresRoundTripsOfItsOwnPingsOnOneRoute) {
  const TimePoint later = kStart + 10s;
  // Nothing waits: the first answer is clean.
  reports.takeFeedback(10'000, 10'000, later, sender);
  // Ten seconds on, the units are far past their deadline of 0.35 s, so this pump drops them all
  // and leaves no backlog.
  sender.pump(
      later, 10'000'000, *std::make_unique<TestLink>(), [](auto&) {},
      [](auto&, std::string_view) {});
  EXPECT_FALSE(reports.takePong(1, later, sender)) << "no such ping";
  const std::uint64_t first = reports.ping(later);
  EXPECT_FALSE(reports.pingDue(later + 999ms));
  EXPECT_TRUE(reports.takePong(first, later + 40ms, sender));
  EXPECT_FALSE(reports.takePong(first, later + 50ms, sender)) << "answered once";
  EXPECT_DOUBLE_EQ(*reports.minRtt(later + 40ms), 0.04);
  // A unit waits for the link: a slower answer says nothing of the route.
  push(1000, later + 1s);
  const std::uint64_t second = reports.ping(later + 1s);
  reports.takePong(second, later + 1s + 300ms, sender);
  EXPECT_DOUBLE_EQ(*reports.minRtt(later + 2s), 0.04);
  // Only the 32 newest pings are remembered.
  for (int i = 0; i < 40; ++i) reports.ping(later + 3s);
  EXPECT_EQ(reports.pings(), S2Reports::kMostPings);

  EXPECT_FALSE(reports.takeRoute("pair-1")) << "the first route replaces none";
  // Even the first route clears the round trips, but it leaves the pings. Only a change to another
  // route forgets those too.
  EXPECT_FALSE(reports.minRtt(later + 3s));
  EXPECT_FALSE(reports.takeRoute("pair-1"));
  EXPECT_TRUE(reports.takeRoute("pair-2"));
  EXPECT_EQ(reports.pings(), 0U);
}

TEST_F(S2ReportsTest, FindsARoundTripOnALinkThatIsFullFromTheStart) {
  // The units wait from the first ping on, so no answer is clean.
  const std::uint64_t first = reports.ping(kStart + 500ms);
  // The oldest unit is 0.8 s old by now, where a clean answer allows less than 0.07 s. The sample
  // is kept only because there is no minimum yet.
  reports.takePong(first, kStart + 800ms, sender);
  EXPECT_DOUBLE_EQ(*reports.minRtt(kStart + 1s), 0.3) << "the controller would stay blind";
  const std::uint64_t slower = reports.ping(kStart + 1s);
  reports.takePong(slower, kStart + 1500ms, sender);
  EXPECT_DOUBLE_EQ(*reports.minRtt(kStart + 2s), 0.3);
}

// The S2 path over a link whose capacity falls from 20 to 6 Mbit/s for ten seconds.
struct LinkCase {
  Microseconds delay;
  double loss;
  bool recovers;
};

class S2OverALink : public testing::TestWithParam<LinkCase> {};

TEST_P(S2OverALink, BacksOffRecoversAndKeepsTheQueueBounded) {
  const LinkCase shape = GetParam();
  const simulation::Link link{.capacity = [](Microseconds t) -> std::int64_t {
                                return t >= 10s && t < 20s ? 6'000'000 : 20'000'000;
                              },
                              .delay = shape.delay,
                              .loss = shape.loss};
  const simulation::Report report = simulation::run_s2(link);
  EXPECT_LE(report.meanRate(15s, 20s), 1.2 * 6'000'000) << "backs off when the capacity falls";
  // At 5 % loss neither a climb nor a share of goodput is asked for, while the other checks still
  // apply.
  if (shape.recovers) {
    EXPECT_GE(report.meanRate(27s, 30s), 2 * report.lowestRate(10s, 20s))
        << "climbs when it rises again";
    EXPECT_GE(report.goodputShare, 0.5);
  }
  // The sender tests the limit before it hands a packet over, so the buffer can pass it by one
  // packet.
  EXPECT_LE(report.maxBuffered, S2Sender::kBufferLimit + 1092);
  EXPECT_LE(report.p95Queueing, 600ms);
  EXPECT_GT(report.unitsShown, 1000U);
}

INSTANTIATE_TEST_SUITE_P(Links, S2OverALink,
                         testing::Values(LinkCase{0ms, 0.0, true}, LinkCase{50ms, 0.0, true},
                                         LinkCase{20ms, 0.01, true}, LinkCase{20ms, 0.05, false}));

}  // namespace
}  // namespace pelmar
