#include "account/approval_prompt.h"

#include "base/testing.h"

namespace pelmar {
namespace {

class Prompt : public testing::Test {
 protected:
  std::uint64_t offer(const std::string& id) { return prompt.offer({.id = id, .expiresAt = 100}); }

  Json::array_t events;
  ApprovalPrompt prompt{[this](Json event) { events.push_back(std::move(event)); }};
};

TEST_F(Prompt, TakesOneRequestAtATimeAndNoLateAnswer) {
  const std::uint64_t first = offer("a");
  EXPECT_EQ(offer("b"), 0u);
  EXPECT_TRUE(prompt.pending_connection_matches("a", first));
  EXPECT_FALSE(prompt.pending_connection_matches("b", first));
  EXPECT_FALSE(prompt.expired(99));
  EXPECT_TRUE(prompt.expired(100));

  prompt.clear_approval(/*forget=*/true);
  prompt.clear_approval();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json({{"type", "approvalInvalidated"}, {"id", "a"}, {"ticket", first}}));

  const std::uint64_t second = offer("a");
  EXPECT_FALSE(prompt.pending_connection_matches("a", first));
  EXPECT_TRUE(prompt.pending_connection_matches("a", second));
}

TEST_F(Prompt, OffersEachIdOnceAndOnlySoManyUntilReset) {
  for (int id = 0; id < 128; ++id) {
    ASSERT_NE(offer(std::to_string(id)), 0u);
    prompt.clear_approval();
  }
  EXPECT_EQ(offer("0"), 0u);
  EXPECT_FAILS(offer("new"), "접속 요청이 너무 많아요. 원격 접속을 껐다가 다시 켜 주세요.");
  prompt.reset_approval_prompt();
  EXPECT_NE(offer("0"), 0u);
}

TEST_F(Prompt, IsWithdrawnOnceTheServiceNoLongerListsIt) {
  const struct {
    const char* id;
    const char* state;
    bool requirePending;
    ServiceTime now;
    bool stays;
  } cases[] = {
      {"a", "pending", true, 99, true},   {"b", "pending", true, 99, false},
      {"a", "accepted", true, 99, false}, {"a", "accepted", false, 99, true},
      {"a", "pending", true, 100, false},
  };
  for (const auto& each : cases) {
    prompt.reset_approval_prompt();
    offer("a");
    const Json entry = {{"id", each.id}, {"state", each.state}, {"expiresAt", 100}};
    prompt.invalidate_stale_approval(Json::array({entry}), each.requirePending, each.now);
    EXPECT_EQ(prompt.pending().has_value(), each.stays) << entry << " at " << each.now;
  }
}

}  // namespace
}  // namespace pelmar
