#include "protocol/buffered_count.h"

#include <random>

#include "base/testing.h"

namespace pelmar {
namespace {

using enum DataLink::State;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

TEST(BufferedCount, AddsEachSendAndTakesOffEachReportedDrain) {
  struct Step {
    std::uint64_t sent = 0;
    std::uint64_t drained = 0;
    DataLink::State state = open;
    std::uint64_t expected;
  };
  // One count through all the rows, in order.
  const Step steps[] = {
      {.expected = 0},
      {.sent = 32'768, .expected = 32'768},
      {.sent = 32'768, .expected = 65'536},
      {.drained = 40'000, .expected = 25'536},
      // A send that the channel refuses still counts: the channel's own count takes it too
      // and reports it drained with the rest.
      {.sent = 261, .expected = 25'797},
      {.drained = 25'797, .expected = 0},
      // A report larger than what was counted leaves nothing, not a wrap-around.
      {.drained = 1, .expected = 0},
      {.sent = 10, .drained = 11, .expected = 0},
      // A closing channel still sends what it holds.
      {.sent = 500, .state = closing, .expected = 500},
      {.state = closed, .expected = 0},
      {.sent = 8'192, .state = closed, .expected = 0},
  };
  BufferedCount count;
  for (const Step& step : steps) {
    count.sent(step.sent);
    count.drained(step.drained);
    EXPECT_EQ(count.bytes(step.state), step.expected) << "after " << &step - steps << " rows";
  }
}

TEST(BufferedCount, StopsAtTheTopInsteadOfWrappingAround) {
  BufferedCount count;
  count.sent(kMost - 5);
  count.sent(100);
  EXPECT_EQ(count.bytes(open), kMost);
  count.drained(kMost - 1);
  EXPECT_EQ(count.bytes(open), 1u);
}

// The channel's side, as WebRTC keeps it: what it holds, and its own count, which it brings down
// to what it holds in a report whenever more than a step has left or the buffer is empty.
TEST(BufferedCount, IsNeverBelowWhatTheChannelHoldsAndMeetsItAtEachReport) {
  constexpr std::uint64_t kStep = 100 * 1024;
  std::mt19937 random(7);
  std::uint64_t held = 0;
  std::uint64_t channelCount = 0;
  std::vector<std::uint64_t> reports;
  BufferedCount count;
  for (int round = 0; round < 20'000; ++round) {
    if (random() % 3 != 0) {
      const std::uint64_t size = 1 + random() % 32'768;
      count.sent(size);
      channelCount += size;
      // A refused send stays out of the buffer but not out of the channel's count.
      if (random() % 50 != 0) held += size;
    } else {
      held -= std::min<std::uint64_t>(held, random() % 40'000);
    }
    if ((held == 0 && channelCount != 0) || channelCount - held > kStep) {
      reports.push_back(channelCount - held);
      channelCount = held;
    }
    // Reports come later, on the sending thread, and sometimes several at once.
    if (random() % 4 == 0) {
      for (const std::uint64_t drained : reports) count.drained(drained);
      reports.clear();
      EXPECT_EQ(count.bytes(open), channelCount);
    }
    ASSERT_GE(count.bytes(open), held) << "round " << round;
  }
}

}  // namespace
}  // namespace pelmar
