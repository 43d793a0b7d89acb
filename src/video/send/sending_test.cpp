/*
 * Tests the reliable path's queue and sender, the send statistics and the automatic bitrate, with
 * times passed in. The sender's fixture joins a queue, statistics and a channel that drains only
 * when a test resets its buffer. The bitrate's fixture moves its own time on in steps, so
 * successive runs continue one history.
 */
#include <limits>

#include "base/testing.h"
#include "video/send/reliable_sender.h"
#include "video/send/video_rate_state.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr TimePoint kStart{1000s};

TEST(VideoSendQueue, AfterARefusalWaitsForAKeyUnitOnAnEmptyQueue) {
  VideoSendQueue queue;
  EXPECT_EQ(queue.admit(false, 10, kStart, true), Admission::waitingForKey);
  EXPECT_EQ(queue.admit(true, 10, kStart, true), Admission::admitted);
  EXPECT_TRUE(queue.canAccept(0));
  EXPECT_FALSE(queue.canAccept(1));
  // One byte more than 256 KiB. After this refusal even a key unit must wait until the first unit
  // is released.
  EXPECT_EQ(queue.admit(false, 262'145, kStart, true), Admission::deltaByteLimit);
  EXPECT_FALSE(queue.canAccept(0));
  EXPECT_EQ(queue.admit(true, 10, kStart, true), Admission::waitingForKey);
  EXPECT_TRUE(queue.release(1, 10, 0));
  EXPECT_EQ(queue.admit(true, 10, kStart, true), Admission::admitted);
}

TEST(VideoSendQueue, LimitsAgeButNotAcrossAPause) {
  VideoSendQueue queue;
  for (const bool key : {true, false, false}) queue.admit(key, 10, kStart, true);
  // Without the discount the waiting units would be over ten seconds old. With it they are 200 ms
  // old in the next line, which is still admitted, and 201 ms in the one after.
  queue.discountPause(10s);
  EXPECT_EQ(queue.admit(false, 10, kStart + 10s + 200ms, true), Admission::admitted);
  EXPECT_EQ(queue.admit(false, 10, kStart + 10s + 201ms, true), Admission::queueAgeLimit);
}

struct SlowChannel final : DataLink {
  void listen(Events) override {}
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  State state() const override { return State::open; }
  std::uint64_t bufferedBytes() const override { return buffered; }
  // Notes the size and fills the buffer even when it refuses.
  bool send(ByteSpan bytes) override {
    sizes.push_back(bytes.size());
    buffered += bytes.size();
    return accepts;
  }
  bool sendText(std::string_view) override { return false; }
  void close() override {}

  std::vector<std::size_t> sizes;
  std::uint64_t buffered = 0;
  bool accepts = true;
};

struct ReliableSenderTest : testing::Test {
  void push(std::size_t size) {
    // A unit passes the queue before the sender gets it, so that the sender has something to
    // release later.
    ASSERT_EQ(queue.admit(true, size, kStart, true), Admission::admitted);
    sender.push({.records = RecordBytes(size), .key = true}, kStart);
  }
  ReliableSender::Outcome pump() { return sender.pump(channel, std::string(36, 'o'), kStart); }

  VideoSendQueue queue;
  SendStats stats;
  SlowChannel channel;
  // Declared last, so that the queue and statistics it is given are constructed before it.
  ReliableSender sender{queue, stats, [](const ScreenFrameTraceRecord&) {}};
};

TEST_F(ReliableSenderTest, FillsTheBufferOnlySoFarAndReleasesAUnitWhenItHasLeft) {
  // 16,348 bytes and the 36 of the offer ID make a message of 16,384. Four of them fill the
  // buffer, and the one byte left over travels as a message of 37.
  push(4 * 16'348 + 1);
  EXPECT_EQ(pump(), ReliableSender::Outcome::waiting);
  EXPECT_THAT(channel.sizes, testing::ElementsAre(16'384, 16'384, 16'384, 16'384));
  channel.buffered = 0;
  EXPECT_EQ(pump(), ReliableSender::Outcome::progressed);
  EXPECT_EQ(channel.sizes.back(), 37U);
  // The last message is still in the buffer, so the unit stays in the queue's load until the next
  // pump finds it gone.
  EXPECT_EQ(queue.load(kStart).units, 1U);
  channel.buffered = 0;
  pump();
  EXPECT_EQ(queue.load(kStart).units, 0U);
}

TEST_F(ReliableSenderTest, ReportsARefusalAndAStallButSparesANewConnection) {
  EXPECT_FALSE(sender.stoppedDraining(kStart + 60s, kStart));
  push(10);
  channel.accepts = false;
  EXPECT_EQ(pump(), ReliableSender::Outcome::refused);
  EXPECT_FALSE(sender.stoppedDraining(kStart + 4s, kStart - 60s));
  EXPECT_TRUE(sender.stoppedDraining(kStart + 5s, kStart - 60s));
  // The same stall, now longer, is not reported when the second time is kStart itself.
  EXPECT_FALSE(sender.stoppedDraining(kStart + 8s, kStart));
}

TEST(SendStats, SamplesWindowsOfAtLeastASecond) {
  SendStats stats;
  stats.restart(kStart);
  stats.add(1000, 7900us);
  EXPECT_FALSE(stats.sample(kStart + 900ms, {}));
  const Json sample = stats.sample(kStart + 2s, {.targetFPS = 90}).value();
  // 1,000 bytes are 8,000 bits, spread over two seconds.
  EXPECT_EQ(sample.at("windowsVideoBitrateBps"), 4000);
  EXPECT_EQ(sample.at("sendQueueMS"), 7);
  EXPECT_FALSE(sample.contains("configuredFPS") || sample.contains("encodeMS"));
  EXPECT_EQ(stats.sample(kStart + 3s, {})->at("windowsSendFPS"), 0);
}

struct VideoRateStateTest : testing::Test {
  VideoRateStateTest() { rate.configure({.bitrate = 5'000'000}, false, now); }

  int run(Microseconds length, Microseconds queueAge) {
    for (const TimePoint end = now + length; now < end; now += 250ms) {
      // A raise needs a unit encoded since the last step, so each step gets one.
      rate.addEncoded(1ms, now);
      rate.automaticStep(now, queueAge);
    }
    return rate.lastDecision().bitrate;
  }

  TimePoint now = kStart;
  VideoRateState rate;
};

TEST_F(VideoRateStateTest, FallsUnderPressureAndClimbsBackToItsLimit) {
  // The first step has no earlier one to measure from and adds no pressure, so three steps make
  // 500 ms. The fourth reaches 750 ms and cuts 15 percent.
  EXPECT_EQ(run(750ms, 60ms), 5'000'000);
  EXPECT_EQ(run(250ms, 60ms), 4'250'000);
  EXPECT_EQ(run(2750ms, 0ms), 4'250'000);
  // Exactly three seconds after the cut the rate may rise, by a twelfth: 354,166.
  EXPECT_EQ(run(250ms, 0ms), 4'604'166);
  EXPECT_EQ(run(10s, 0ms), 5'000'000);
  EXPECT_EQ(run(60s, 60ms), 1'000'000);
  rate.freezeAt(2'000'000);
  EXPECT_EQ(run(10s, 0ms), 2'000'000);
}

TEST_F(VideoRateStateTest, CutsLessWhenTheViewerReceivesMuchHoweverMuchItClaims) {
  rate.handleAutomaticFeedback({.sequence = 1, .videoBytes = 0}, now - 1s);
  rate.handleAutomaticFeedback(
      {.sequence = 2, .videoBytes = std::numeric_limits<std::int64_t>::max()}, now);
  // The claimed rate is far above the current one, so only the smallest cut remains, 100,000.
  EXPECT_EQ(run(1s, 60ms), 4'900'000);
}

}  // namespace
}  // namespace pelmar
