#include "control/desktop_agent.h"

#include <cstring>
#include <vector>

#include "base/testing.h"
#include "control/companions.h"

namespace pelmar::control {
namespace {

// The delays, in seconds, before each restart of a process that never lives long.
std::vector<std::uint64_t> delays(Backoff backoff, bool failsToStart, int count) {
  SlotTiming timing;
  std::vector<std::uint64_t> seconds;
  std::uint64_t now = 1'000'000;
  for (int index = 0; index < count; ++index) {
    timing.lastLaunch = now;
    now += 100;
    if (failsToStart) {
      note_failed_start(timing, now, backoff);
    } else {
      note_ended(timing, now, backoff);
    }
    seconds.push_back((timing.nextLaunch - now) / 1000);
    now = timing.nextLaunch;
  }
  return seconds;
}

TEST(Companions, ProcessesThatKeepFailingAreRestartedLessAndLessOften) {
  EXPECT_EQ(delays(kLogonScreenBackoff, false, 8),
            (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  // An agent that cannot be started backs off as one that crashes.
  EXPECT_EQ(delays(kAgentBackoff, true, 8),
            (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(delays(kAgentBackoff, false, 3), (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(Companions, OneThatRanForMoreThanAMinuteStartsTheCountAgain) {
  SlotTiming timing{.lastLaunch = 0, .failures = 6};
  note_ended(timing, 60'001, kLogonScreenBackoff);
  EXPECT_EQ(timing.failures, 1u);
  EXPECT_EQ(timing.nextLaunch, 62'001u);
  // Exactly a minute still counts as short.
  timing = {.lastLaunch = 0, .failures = 2};
  note_ended(timing, 60'000, kLogonScreenBackoff);
  EXPECT_EQ(timing.failures, 3u);
}

std::vector<std::uint8_t> message(std::uint32_t magic, std::uint16_t version, std::uint16_t command,
                                  std::uint32_t length, std::size_t payload) {
  std::vector<std::uint8_t> bytes(12 + payload);
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, &version, 2);
  std::memcpy(bytes.data() + 6, &command, 2);
  std::memcpy(bytes.data() + 8, &length, 4);
  return bytes;
}

TEST(DesktopAgent, AMessageMustBeItsHeaderAndExactlyItsPayload) {
  EXPECT_TRUE(parse_agent_request(message(kDesktopAgentMagic, 1, 1, 0, 0)));
  EXPECT_EQ(parse_agent_request(message(kDesktopAgentMagic, 1, 3, 16, 16))->payload.size(), 16u);
  EXPECT_FALSE(parse_agent_request(message(kDesktopAgentMagic, 2, 1, 0, 0)));
  EXPECT_FALSE(parse_agent_request(message(kDesktopAgentMagic + 1, 1, 1, 0, 0)));
  EXPECT_FALSE(parse_agent_request(message(kDesktopAgentMagic, 1, 1, 4, 3)));
  EXPECT_FALSE(parse_agent_request(message(kDesktopAgentMagic, 1, 1, 0xFFFFFFFF, 0)));
  std::vector<std::uint8_t> shortMessage = message(kDesktopAgentMagic, 1, 1, 0, 0);
  shortMessage.pop_back();
  EXPECT_FALSE(parse_agent_request(shortMessage));
}

TEST(DesktopAgent, EachCommandTakesOnlyItsOwnPayloadLength) {
  struct Case {
    std::uint32_t length;
    std::uint16_t command;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1, true},  {40, 1, false}, {40, 2, true},  {0, 2, false}, {2600, 2, false},
      {16, 3, true}, {15, 3, false}, {32, 3, false}, {0, 0, false}, {16, 4, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes =
        message(kDesktopAgentMagic, 1, c.command, c.length, c.length);
    const std::optional<AgentRequest> request = parse_agent_request(bytes);
    ASSERT_TRUE(request);
    EXPECT_EQ(agent_request_acceptable(*request), c.accepted) << c.command << ' ' << c.length;
  }
}

TEST(DesktopAgent, InputIsOneToSixtyFourMouseOrKeyboardRecords) {
  EXPECT_FALSE(input_length_acceptable(0));
  EXPECT_TRUE(input_length_acceptable(40));
  EXPECT_TRUE(input_length_acceptable(2560));
  EXPECT_FALSE(input_length_acceptable(2600));
  EXPECT_FALSE(input_length_acceptable(41));
  std::vector<std::uint8_t> records(120);
  records[40] = 1;
  EXPECT_TRUE(input_records_acceptable(records));
  records[80] = 2;
  EXPECT_FALSE(input_records_acceptable(records));
}

TEST(DesktopAgent, ARegionIsTwoToSixteenThousandPixelsEachWay) {
  struct Case {
    DesktopAgentRect rect;
    bool accepted;
  };
  const Case cases[] = {
      {{0, 0, 2, 2}, true},
      {{0, 0, 16384, 2}, true},
      {{-100, -50, 100, 50}, true},
      {{0, 0, 1, 10}, false},
      {{0, 0, 16385, 10}, false},
      {{10, 10, 0, 0}, false},
      {{INT32_MIN, 0, INT32_MAX, 2}, false},
      {{INT32_MAX - 1, 0, INT32_MIN, 2}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(capture_size(c.rect).has_value(), c.accepted) << c.rect.left << ' ' << c.rect.right;
}

TEST(DesktopAgent, ACaptureReplyIsUsedOnlyWhenItsRowsLieInTheView) {
  const CaptureSize size{.width = 64, .height = 32};
  const DesktopAgentCaptureReply done{
      .status = AgentCaptureStatus::done, .width = 64, .height = 32, .stride = 256};
  struct Case {
    DesktopAgentCaptureReply reply;
    std::uint64_t viewBytes;
    bool used;
  };
  auto with = [&](auto change) {
    DesktopAgentCaptureReply reply = done;
    change(reply);
    return reply;
  };
  const Case cases[] = {
      {done, 256 * 32, true},
      {done, 256 * 32 - 1, false},
      {with([](auto& r) { r.stride = 320; }), 320 * 32, true},
      {with([](auto& r) { r.stride = 255; }), 1 << 20, false},
      {with([](auto& r) { r.status = AgentCaptureStatus::failed; }), 1 << 20, false},
      {with([](auto& r) { r.width = 65; }), 1 << 20, false},
      {with([](auto& r) { r.height = 31; }), 1 << 20, false},
      // A stride whose product with the height passes 32 bits is not wrapped into the view.
      {with([](auto& r) { r.stride = 0x8000'0000u; }), 1 << 20, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(capture_reply_fits(c.reply, size, c.viewBytes), c.used) << c.reply.stride;
}

}  // namespace
}  // namespace pelmar::control
