/*
 * Tests the realtime send path with a fake channel and explicit times, so nothing sleeps or
 * depends on the clock. The fixture admits units to a real VideoSendQueue before handing them to
 * the sender, which lets the tests check that every frame is released again. Further tests feed
 * the report parser and the rate controller directly, with malformed and extreme values among the
 * input. The last test joins queue, sender and controller in a simulated 30-second session over a
 * link whose capacity changes.
 */
#include <limits>
#include <random>

#include "base/testing.h"
#include "protocol/video_packets.h"
#include "video/send/realtime_sender.h"
#include "video/send/test_link.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr TimePoint kStart{1000s};
// 36 characters long: pump answers invalidFrame for an id of any other length, and the fields read
// below sit after it in the message.
const std::string kOffer = "0123abcd-0000-4000-8000-00000000cafe";

struct RealtimeSenderTest : testing::Test {
  // Admission comes first because the sender releases each unit from the queue when it is sent or
  // dropped, so the queue must have counted it.
  void push(std::size_t size, bool key, TimePoint at) {
    ASSERT_EQ(queue.admit(key, size, at, false), Admission::admitted);
    sender.push({.records = RecordBytes(size, 7), .key = key, .outputAt = at});
  }
  RealtimeSender::Outcome pump(TimePoint now) { return sender.pump(channel, kOffer, now); }

  VideoSendQueue queue;
  SendStats stats;
  TestLink channel;
  std::vector<std::string> drops;
  // Declared last because it holds references to the queue and the stats, and its tracer writes to
  // drops; all of them must outlive it.
  RealtimeSender sender{queue, stats, [this](const ScreenFrameTraceRecord& record) {
                          if (record.event == "drop") drops.emplace_back(record.reason);
                        }};
};

TEST_F(RealtimeSenderTest, ChunksNumberedFramesAndReleasesThemWhenSent) {
  queue.setRealtimeBudget(10'000'000);
  sender.reset(false);
  // One byte more than a chunk holds, so the key frame needs two messages, while the delta below
  // fills exactly one.
  push(1101, true, kStart);
  push(1100, false, kStart);
  EXPECT_EQ(pump(kStart + 1ms), RealtimeSender::Outcome::sent);
  ASSERT_EQ(channel.messages.size(), 3U);
  // 56 bytes of header come before the payload: 1100 + 56 = 1156, and the single leftover byte
  // makes 57.
  EXPECT_EQ(channel.messages[0].size(), 1156U);
  EXPECT_EQ(channel.messages[1].size(), 57U);
  EXPECT_EQ(channel.messages[2].size(), 1156U);
  // Key flag, sequence, length and offset.
  EXPECT_EQ(read_number(channel.messages[0], 39, 1), 1U);
  EXPECT_EQ(read_number(channel.messages[1], 40, 8), 1U);
  EXPECT_EQ(read_number(channel.messages[1], 48, 4), 1101U);
  EXPECT_EQ(read_number(channel.messages[1], 52, 4), 1100U);
  EXPECT_EQ(read_number(channel.messages[2], 39, 1), 0U);
  EXPECT_EQ(read_number(channel.messages[2], 40, 8), 2U);
  // Units are released when the channel accepts their last chunk, not when it drains.
  EXPECT_EQ(queue.load(kStart).units, 0U);
  EXPECT_EQ(sender.counters().keysSent, 1U);
  EXPECT_EQ(sender.counters().deltasSent, 1U);
}

TEST_F(RealtimeSenderTest, DropsLateFramesAndWhatDependsOnThemUntilAKeyFrame) {
  queue.setRealtimeBudget(10'000'000);
  sender.reset(false);
  push(10, true, kStart);
  pump(kStart);
  push(10, false, kStart);
  push(10, false, kStart + 30ms);
  // One microsecond past the limit for the first delta. The second is only 5 ms old, but it
  // follows a dropped frame and goes as brokenChain.
  pump(kStart + 35'001us);
  EXPECT_TRUE(queue.recoveryDue());
  push(10, true, kStart + 36ms);
  push(10, false, kStart + 36ms);
  pump(kStart + 40ms);
  EXPECT_THAT(drops, testing::ElementsAre("realtimeDeadline", "brokenChain"));
  EXPECT_EQ(sender.counters().lateBeforeFirstChunk, 1U);
  EXPECT_EQ(sender.counters().lateDeltas, 1U);
  EXPECT_EQ(sender.counters().brokenChain, 1U);
  EXPECT_EQ(sender.counters().keysSent, 2U);
  EXPECT_EQ(sender.counters().deltasSent, 1U);
  EXPECT_EQ(queue.load(kStart).units, 0U);
  // A dropped frame consumes no number: the frames sent are 1, 2 and 3.
  EXPECT_EQ(read_number(channel.messages.back(), 40, 8), 3U);
}

TEST_F(RealtimeSenderTest, AGracedKeyFrameHas100MsButNoMoreThan35BetweenChunks) {
  queue.setRealtimeBudget(10'000'000);
  sender.reset(true);
  push(40 * 1100, true, kStart);
  // Room for two messages: 31,000 and 32,156 are under the limit of 32,768, but 33,312 is not.
  channel.buffered = 31'000;
  pump(kStart + 10ms);
  EXPECT_EQ(channel.messages.size(), 2U);
  channel.buffered = 31'000;
  // 30 ms after the last chunk and 40 ms after output, so both limits hold and two more chunks go
  // out.
  pump(kStart + 40ms);
  EXPECT_TRUE(drops.empty()) << "40 ms is within a key frame's grace";
  EXPECT_EQ(channel.messages.size(), 4U);
  // 36 ms since the last chunk breaks the gap limit, although the frame is still within its 100
  // ms.
  pump(kStart + 76ms);
  EXPECT_THAT(drops, testing::ElementsAre("realtimeDeadline"));
  EXPECT_EQ(sender.counters().lateAfterFirstChunk, 1U);
  EXPECT_EQ(sender.counters().lastLateKeyBytes, 44'000U);
  // Four chunks of 1100 bytes were accepted before the drop.
  EXPECT_EQ(sender.counters().lastLateKeyReached, 4400U);

  // Without the grace a key frame has 35 ms like any other.
  sender.reset(false);
  drops.clear();
  push(10, true, kStart);
  channel.buffered = 0;
  pump(kStart + 36ms);
  EXPECT_THAT(drops, testing::ElementsAre("realtimeDeadline"));
}

TEST_F(RealtimeSenderTest, ProbesOnlyAnIdleLinkAndMeasuresOnlyHonestReports) {
  queue.setRealtimeBudget(10'000'000);
  sender.reset(false);
  // A probe needs an unbroken chain and an empty channel, so a key frame is sent and the buffer
  // cleared first.
  push(10, true, kStart);
  pump(kStart);
  channel.buffered = 0;
  const RealtimeReport counting{1, 0, false, RealtimeReport::Probes{}};
  sender.noteReport(counting, true, kStart);
  sender.sendRealtimeProbe(channel, kOffer, false, false, kStart);
  EXPECT_EQ(sender.probesSent(), 0U) << "not before the viewer counts probes";
  // Zero packets match zero bytes, so this report passes the checks. It yields no rate, but it
  // turns probing on and sets the first baseline.
  sender.measureProbes(counting, kStart);
  // 200 steps of 10 ms cover two seconds. Probes leave from 0 to 990 ms, and the step at 1000 ms
  // is already outside the burst. Noting a report at each step keeps it from ageing out.
  for (int i = 0; i < 200; ++i) {
    const TimePoint at = kStart + 10ms * i;
    sender.noteReport(counting, true, at);
    sender.sendRealtimeProbe(channel, kOffer, false, false, at);
    channel.buffered = 0;
  }
  EXPECT_EQ(sender.probesSent(), 100U) << "a burst of one second";
  EXPECT_EQ(channel.messages.back().size(), 1156U);
  EXPECT_EQ(text_of(ByteSpan(channel.messages.back()).subspan(36, 4)), "PPB1");

  // More probes than were sent, a byte count that does not match, and a product that would wrap.
  const std::uint64_t wrap = std::numeric_limits<std::uint64_t>::max() / 1156 + 1;
  // In the last case the wrapped product equals the byte count, so comparing bytes alone would
  // accept it; the packet count is what gives it away. Rejected reports return before they touch
  // any state, so the baseline from the start survives.
  for (const RealtimeReport::Probes probes :
       {RealtimeReport::Probes{0, 101 * 1156, 101}, RealtimeReport::Probes{0, 1000, 10},
        RealtimeReport::Probes{0, wrap * 1156, wrap}}) {
    EXPECT_FALSE(sender.measureProbes({2, 0, false, probes}, kStart + 3s));
  }
  const TimePoint later = kStart + 3s;
  // Three seconds have passed but no new probes were counted, so there is no rate, and the
  // baseline moves to this moment.
  EXPECT_EQ(sender.measureProbes({2, 0, false, RealtimeReport::Probes{0, 0, 0}}, later),
            std::nullopt);
  // 100 probes and 250,000 video bytes in two seconds.
  const auto measured = sender.measureProbes(
      {3, 0, false, RealtimeReport::Probes{250'000, 100 * 1156, 100}}, later + 2s);
  // 365,600 bytes over 2 s make 1,462,400 bit/s. Loss, drops and waiting did not change, so the
  // total is returned and not just recorded.
  EXPECT_EQ(measured, (250'000 + 115'600) * 8 / 2);
}

TEST(RealtimeReport, ReadsOnlyWellFormedReportsOfTheStream) {
  const auto report = [](std::string_view text) {
    return parse_realtime_report(bytes_of(text), kOffer);
  };
  // The closing brace is left off so that each case can add fields or stay unfinished.
  const std::string good =
      R"({"id":")" + kOffer + R"(","version":1,"serial":4,"loss":2,"waiting":true)";
  ASSERT_TRUE(report(good + "}"));
  EXPECT_EQ(report(good + "}")->loss, 2U);
  EXPECT_FALSE(report(good + "}")->probes);
  // Zero counts are enough: the fields have to be present, not positive.
  EXPECT_TRUE(report(good + R"(,"probeVersion":1,"videoBytes":1,"probeBytes":0,"probePackets":0})")
                  ->probes);
  // In order: another stream, another version, a negative serial, a number for waiting, no loss
  // field, an unclosed object, and a message over 1024 bytes, which is refused before parsing.
  for (const std::string& bad :
       {std::string(R"({"id":"x","version":1,"serial":4,"loss":2,"waiting":true})"),
        R"({"id":")" + kOffer + R"(","version":2,"serial":4,"loss":2,"waiting":true})",
        R"({"id":")" + kOffer + R"(","version":1,"serial":-4,"loss":2,"waiting":true})",
        R"({"id":")" + kOffer + R"(","version":1,"serial":4,"loss":2,"waiting":1})",
        R"({"id":")" + kOffer + R"(","version":1,"serial":4,"waiting":false})", good,
        good + "," + std::string(1100, ' ') + "}"}) {
    EXPECT_FALSE(report(bad)) << bad;
  }
}

TEST(RealtimeFeedbackState, WithoutAdaptationCutsOnLossAndRisesSlowly) {
  RealtimeFeedbackState rate;
  rate.reset(20'000'000, false, false, kStart);
  EXPECT_EQ(rate.bitrate(), 6'000'000);
  // One new loss takes a quarter off the rate.
  EXPECT_EQ(rate.update(1, 1, false, kStart + 300ms, std::nullopt), 4'500'000);
  // Too soon after the last report, a serial that does not grow, a loss that goes down.
  EXPECT_EQ(rate.update(2, 2, false, kStart + 400ms, std::nullopt), 4'500'000);
  EXPECT_EQ(rate.update(1, 2, false, kStart + 500ms, std::nullopt), 4'500'000);
  EXPECT_EQ(rate.update(3, 0, false, kStart + 600ms, std::nullopt), 4'500'000);
  // A second loss 200 ms after the cut is counted but cuts nothing.
  EXPECT_EQ(rate.update(4, 2, false, kStart + 500ms + 1us, std::nullopt), 4'500'000);
  TimePoint now = kStart + 2s;
  // Steps of 101 ms just clear the spacing that made the report 100 ms after its predecessor too
  // early. Eight of them span about 0.8 s and bring a single rise of 250,000.
  for (int serial = 5; serial < 13; ++serial)
    rate.update(serial, 2, false, now += 101ms, std::nullopt);
  EXPECT_EQ(rate.bitrate(), 4'750'000);
  for (int serial = 13; serial < 21; ++serial)
    rate.update(serial, 2, false, now += 101ms, std::nullopt);
  EXPECT_EQ(rate.bitrate(), 4'750'000) << "at most every 2 s";
}

TEST(RealtimeFeedbackState, AbsurdCountsOverflowNothing) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both modes get the same input: counts that leap from zero to the maximum, then fall back to
  // one, where a plain unsigned difference would wrap.
  for (const bool adaptive : {false, true}) {
    RealtimeFeedbackState rate;
    rate.reset(std::numeric_limits<std::int64_t>::max(), adaptive, false, kStart);
    EXPECT_EQ(rate.maxBitrate(), 100'000'000);
    TimePoint now = kStart;
    const RealtimeCounts huge{kMax, kMax, kMax};
    rate.update(1, kMax - 1, false, now += 200ms, RealtimeCounts{});
    rate.update(2, kMax, true, now += 3s, huge);
    rate.update(kMax, kMax, false, now += 3s, RealtimeCounts{1, 0, 1});
    // Whatever the counts say, the rate has to stay between 1 and 100 Mbit/s.
    EXPECT_GE(rate.bitrate(), 1'000'000);
    EXPECT_LE(rate.bitrate(), 100'000'000);
  }
  // The product does not fit in 64 bits, so the result must be the cap.
  EXPECT_EQ(scaled_rate(std::numeric_limits<std::uint64_t>::max(), 8'000'000, 1, 1'000'000'000),
            1'000'000'000);
  EXPECT_EQ(scaled_rate(250'000, 8'000'000, 2'000'000, 1'000'000'000), 1'000'000);
}

// The realtime path over a link whose capacity steps down and up again: an encoder at the
// controller's rate, the sender, a draining channel, and a viewer that reports late and loses
// frames.
struct LinkCase {
  // How long a viewer report travels before the controller sees it.
  Microseconds delay;
  // The chance that a sent frame is lost on its way to the viewer.
  double frameLoss;
  // Whether the rate must climb again after the slow stretch; the lossy cases do not ask for it.
  bool recovers;
};

class RealtimeOverALink : public testing::TestWithParam<LinkCase> {};

TEST_P(RealtimeOverALink, BacksOffRecoversAndKeepsTheQueueBounded) {
  const LinkCase link = GetParam();
  VideoSendQueue queue;
  SendStats stats;
  TestLink channel;
  RealtimeSender sender{queue, stats, [](const ScreenFrameTraceRecord&) {}};
  RealtimeFeedbackState rate;
  // A fixed seed, so each run loses the same frames.
  std::mt19937 random(7);
  std::bernoulli_distribution lost(link.frameLoss);

  sender.reset(false);
  rate.reset(20'000'000, true, false, kStart);
  queue.setRealtimeBudget(rate.bitrate());
  std::uint64_t encoded = 0;
  std::uint64_t refused = 0;
  std::uint64_t viewerLoss = 0;
  std::uint64_t serial = 0;
  std::uint64_t sentBefore = 0;
  struct Report {
    TimePoint arrives;
    std::uint64_t serial, loss;
  };
  std::deque<Report> inFlight;
  std::vector<double> lowRates;
  std::int64_t lowest = rate.bitrate();
  std::uint64_t maxUnits = 0;

  // 20 Mbit/s, except for 4 Mbit/s from second 10 to second 20.
  const auto capacity = [](Microseconds t) -> std::int64_t {
    return t < 10s || t >= 20s ? 20'000'000 : 4'000'000;
  };
  for (Microseconds t{}; t < 30s; t += 1ms) {
    const TimePoint now = kStart + t;
    channel.drain(capacity(t), 1ms);
    // With 1 ms steps this holds exactly once in every 16,667 µs, which makes 60 frames per
    // second.
    if (t.count() % 16'667 < 1000) {
      ++encoded;
      // A key is made only when the chain is broken and nothing is queued, so that one key at a
      // time is on its way.
      const bool key = sender.brokenChain() && sender.pendingUnits() == 0;
      // At 6 Mbit/s a delta has 12,500 bytes and a key frame three times that.
      const auto size = static_cast<std::size_t>(rate.bitrate() / 8 / 60 * (key ? 3 : 1));
      if (queue.admit(key, size, now, false) == Admission::admitted) {
        sender.push({.records = RecordBytes(size), .key = key, .outputAt = now});
      } else {
        // The sender never sees a refused frame, so it is added to the drops reported to the
        // controller below.
        ++refused;
      }
    }
    ASSERT_EQ(sender.pump(channel, kOffer, now), RealtimeSender::Outcome::sent);
    maxUnits = std::max(maxUnits, queue.load(now).units);
    const RealtimeSender::Counters& counters = sender.counters();
    const std::uint64_t sent = counters.keysSent + counters.deltasSent;
    // One draw for each frame completed since the last step; the total only grows, as a viewer's
    // loss counter would.
    for (; sentBefore < sent; ++sentBefore) viewerLoss += lost(random) ? 1 : 0;
    // The loss is captured now but read after the delay, so the controller reacts to an old
    // picture of the link.
    if (t.count() % 101'000 == 0) inFlight.push_back({now + link.delay, ++serial, viewerLoss});
    while (!inFlight.empty() && inFlight.front().arrives <= now) {
      const Report report = inFlight.front();
      inFlight.pop_front();
      rate.update(report.serial, report.loss, false, now,
                  RealtimeCounts{sent, counters.drops() + refused, encoded});
    }
    rate.decay(now);
    queue.setRealtimeBudget(rate.bitrate());
    if (t >= 10s && t < 20s) lowest = std::min(lowest, rate.bitrate());
    // Only the last three slow seconds count, which leaves the controller seven to settle.
    if (t >= 17s && t < 20s) lowRates.push_back(static_cast<double>(rate.bitrate()));
  }
  const double lowMean =
      std::accumulate(lowRates.begin(), lowRates.end(), 0.0) / static_cast<double>(lowRates.size());
  EXPECT_LE(lowMean, 1.5 * 4'000'000) << "backs off when the capacity falls";
  EXPECT_GE(rate.bitrate(), 1'000'000);
  if (link.recovers) EXPECT_GE(rate.bitrate(), 2 * lowest) << "climbs when it rises again";
  // The sender checks the limit before each chunk, so one message of 1156 bytes may go over it.
  EXPECT_LE(channel.maxBuffered, 32'768 + 1156);
  EXPECT_LE(maxUnits, 8U);
  // About 1800 frames are encoded in 30 s, so keeping the queue short by dropping nearly
  // everything would fail here.
  EXPECT_GT(sender.counters().keysSent + sender.counters().deltasSent, 1000U);
}

INSTANTIATE_TEST_SUITE_P(Links, RealtimeOverALink,
                         testing::Values(LinkCase{0ms, 0.0, true}, LinkCase{50ms, 0.0, true},
                                         LinkCase{20ms, 0.01, false}, LinkCase{20ms, 0.05, false}));

}  // namespace
}  // namespace pelmar
