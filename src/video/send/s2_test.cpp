/*
 * Drives an S2Sender against a TestLink and checks what reaches the channel, what is dropped and
 * what is retired. The fixture resets the sender once; a test then pushes units, pumps at times it
 * chooses and empties the channel by hand. No clock runs, so a limit can be hit to the
 * millisecond. The callbacks count sent units and collect drop reasons, while the retired counts
 * come from the sender and start again from zero after each reading.
 */
#include "base/testing.h"
#include "video/send/s2_sender.h"
#include "video/send/test_link.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr TimePoint kStart{1000s};
const std::string kOffer = "0123abcd-0000-4000-8000-00000000cafe";

struct S2SenderTest : testing::Test {
  S2SenderTest() { sender.reset(kOffer); }
  void push(std::size_t size, bool key, TimePoint at = kStart) {
    ASSERT_TRUE(sender.push({.records = RecordBytes(size, 1), .key = key, .outputAt = at}));
  }
  Microseconds pump(TimePoint now, std::int64_t bitrate = 10'000'000) {
    return sender.pump(
        now, bitrate, channel, [this](const PelmarStreamAccessUnit&) { ++sent; },
        [this](const PelmarStreamAccessUnit&, std::string_view reason) {
          drops.emplace_back(reason);
        });
  }
  // Lets the channel send everything it holds.
  void drain() { channel.buffered = 0; }

  S2Sender sender;
  TestLink channel;
  int sent = 0;
  std::vector<std::string> drops;
};

// The expected values are 250 ms plus the sending time, held between 350 ms and 2 s for a key
// unit. 250,000 bytes at 10 Mbit/s take 200 ms, hence 450 ms; 10,000 bytes take 8 ms, so the lower
// bound wins. At the floor of 500,000 bit/s the same 10,000 bytes take 160 ms, hence 410 ms.
TEST(S2Deadline, GrowsWithAKeyUnitsSendingTimeWithinItsBounds) {
  EXPECT_EQ(S2Sender::deadline(true, 250'000, 10'000'000), 450ms);
  EXPECT_EQ(S2Sender::deadline(true, 250'000, 1'000'000), 2s);
  EXPECT_EQ(S2Sender::deadline(true, 10'000, 10'000'000), 350ms);
  EXPECT_EQ(S2Sender::deadline(false, 4'000'000, 1), 250ms);
  EXPECT_EQ(S2Sender::deadline(true, 10'000, 0), 410ms) << "a rate of at least 500,000";
}

TEST_F(S2SenderTest, SendsChunksWithParityAndRetiresWhatTheChannelHasDrained) {
  // Nine KiB and one byte make ten chunks in parity groups of eight and two, so 12 messages. The
  // delta unit adds one chunk and its parity, which makes 14.
  push(9 * 1024 + 1, true);
  push(1024, false);
  for (int i = 0; i < 20 && sent < 2; ++i, drain()) pump(kStart + 1ms);
  ASSERT_EQ(channel.messages.size(), 14U);
  std::vector<std::uint64_t> order;
  order.reserve(channel.messages.size());
  for (const Bytes& message : channel.messages) {
    // Adding 100 marks parity, so 108 is the parity of the group that begins at chunk 8.
    order.push_back(read_number(message, 60, 2) + 100 * (message.at(66) & 1));
  }
  EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 100, 8, 9, 108, 0, 100));
  EXPECT_EQ(read_number(channel.messages[12], 40, 8), 2U) << "unit id";
  EXPECT_EQ(read_number(channel.messages[12], 48, 8), 10U * 1024 + 1) << "stream end";
  EXPECT_EQ(read_number(channel.messages[0], 64, 2), 350U) << "deadline of the key unit";
  EXPECT_EQ(read_number(channel.messages[12], 64, 2), 250U);
  // The last unit's bytes are still in the channel's buffer.
  channel.buffered = 100;
  pump(kStart + 2ms);
  // The 100 bytes still buffered belong to the second unit, so only the key unit counts as
  // delivered.
  EXPECT_EQ(sender.takeRetired().units, 1U);
  drain();
  pump(kStart + 3ms);
  const S2Sender::Retired retired = sender.takeRetired();
  EXPECT_EQ(retired.units, 1U);
  EXPECT_EQ(retired.deltaBytes, 1024U);
  EXPECT_TRUE(sender.idle());
}

TEST_F(S2SenderTest, DropsALateUnitAndTheDeltasAfterItUntilAKeyUnitGoesOut) {
  push(10, true);
  pump(kStart);
  // Exactly 250 ms old at the second pump, which is already too late. The next delta is only 150
  // ms old, but goes too because the chain before it is broken.
  push(10, false, kStart);
  push(10, false, kStart + 100ms);
  push(10, true, kStart + 100ms);
  push(10, false, kStart + 100ms);
  pump(kStart + 250ms);
  EXPECT_THAT(drops, testing::ElementsAre("s2Deadline", "brokenChain"));
  EXPECT_EQ(sent, 3);
  EXPECT_FALSE(sender.needKey());
  EXPECT_EQ(sender.droppedUnits(), 2U);
  EXPECT_EQ(sender.takeRetired().units, 2U) << "the dropped ones; the sent ones are buffered";
}

TEST_F(S2SenderTest, RefusesUnitsItCannotNumberOrSplit) {
  EXPECT_FALSE(sender.push({.records = RecordBytes(), .key = true}));
  // One byte more than 8 MiB.
  EXPECT_FALSE(sender.push({.records = RecordBytes((8 << 20) + 1), .key = true}));
  EXPECT_EQ(sender.pushedBytes(), 0U);
}

TEST_F(S2SenderTest, FailsAfterAQuarterSecondOfRefusals) {
  push(10, true);
  channel.accepts = false;
  // The stall is timed from this first refusal, and 250 ms is already a failure while 249 ms is
  // not.
  EXPECT_EQ(pump(kStart), 20ms);
  EXPECT_EQ(pump(kStart + 249ms), 20ms);
  EXPECT_FALSE(sender.sendFailed());
  pump(kStart + 250ms);
  EXPECT_TRUE(sender.sendFailed());
}

TEST_F(S2SenderTest, PacesAtTheBitrateWithABurst) {
  sender.pacer().setRate(8'000'000, kStart);
  // 1,150,000 bytes of units a second, and for each eight chunks of 1092 bytes a ninth of parity.
  EXPECT_NEAR(sender.pacer().bytesPerSecond(), 1'150'000.0 * 9 * 1092 / 8192, 0.01);
  // The burst is 27,593 bytes; 26 chunks of 1092 bytes take 28,392.
  for (int i = 0; i < 5; ++i) push(5 * 1024, true, kStart);
  Microseconds wait{};
  // The time stands still, so the bucket gains nothing and draining only makes room in the
  // channel. A pump that returns 10 ms was not held back by the pacer; another answer ends the
  // loop.
  for (int i = 0; i < 30 && wait == Microseconds{}; ++i, drain()) {
    wait = pump(kStart) == 10ms ? Microseconds{} : 1ms;
  }
  // 25 messages take 27,300 bytes and leave 293, too few for one more. The five units would make
  // 30 messages, so the loop does not end for lack of data.
  EXPECT_EQ(channel.messages.size(), 25U);
  // The 799 missing bytes need only about 0.6 ms at this rate.
  EXPECT_EQ(pump(kStart), 1ms) << "a short wait is at least a millisecond";
  // At the lowest rate, 86,230 bytes a second, a chunk takes 12.7 ms, less what is left of the
  // burst.
  sender.pacer().setRate(1, kStart);
  drain();
  const Microseconds slow = pump(kStart + 1ms);
  // With the 293 bytes left over and about 86 gained in the millisecond, 713 are missing, which
  // takes about 8.3 ms.
  EXPECT_GT(slow, 8ms);
  EXPECT_LE(slow, 12'700us);
}

TEST_F(S2SenderTest, InFallbackSendsPlainSlicesWithoutDeadlines) {
  push(10, true);
  push(10, false);
  sender.beginFallback();
  EXPECT_EQ(sender.takeRetired().units, 2U);
  EXPECT_EQ(pump(kStart), 10ms);
  EXPECT_TRUE(channel.messages.empty()) << "nothing while the viewer has not switched";
  sender.activateFallback();
  push(2500, true, kStart);
  // The unit is ten seconds old by now, far beyond the longest S2 deadline.
  for (int i = 0; i < 5; ++i, drain()) pump(kStart + 10s);
  ASSERT_EQ(channel.messages.size(), 3U);
  // 2,500 bytes split into 1,024, 1,024 and 452, each with 36 bytes more, the length of kOffer.
  EXPECT_EQ(channel.messages[0].size(), 36U + 1024);
  EXPECT_EQ(channel.messages[2].size(), 36U + 452);
  EXPECT_TRUE(drops.empty());
  EXPECT_EQ(sent, 1);
}

// A delta unit made before the switch can reach the sender after it: the viewer's decoder on the
// reliable channel could not start from it.
TEST_F(S2SenderTest, InFallbackTheFirstUnitSentIsAKeyUnit) {
  push(10, true);
  // Sends one chunk and its parity, the first two messages in the count below.
  pump(kStart);
  sender.beginFallback();
  sender.activateFallback();
  push(10, false, kStart);
  push(20, false, kStart);
  push(30, true, kStart);
  push(40, false, kStart);
  for (int i = 0; i < 5; ++i, drain()) pump(kStart + 10s);
  EXPECT_THAT(drops, testing::ElementsAre("brokenChain", "brokenChain"));
  ASSERT_EQ(channel.messages.size(), 2U + 2U) << "the key unit before the switch, then these";
  EXPECT_EQ(channel.messages[2].size(), 36U + 30);
  EXPECT_EQ(channel.messages[3].size(), 36U + 40);
  EXPECT_FALSE(sender.needKey());
  EXPECT_EQ(sender.droppedUnits(), 2U);
}

}  // namespace
}  // namespace pelmar
