#include "shell/approval_prompts.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "shell/account_event_queue.h"

namespace pelmar {
namespace {

Json request(int ticket, int secondsLeft = 600, const char* type = "approval") {
  return {{"type", type},
          {"id", "room"},
          {"ticket", ticket},
          {"name", "Phone"},
          {"expiresAt", unix_seconds() + secondsLeft}};
}

Json answer(int ticket, bool allow, bool remember) {
  return {{"type", "approve"},
          {"id", "room"},
          {"ticket", ticket},
          {"allow", allow},
          {"remember", remember}};
}

class Approvals : public testing::Test {
 protected:
  std::vector<std::int64_t> asked;
  std::vector<Json> posted;
  bool accepting = true;
  // What happens behind the first prompt.
  std::function<void()> meanwhile;
  ApprovalPrompts prompts{{.ask =
                               [this](const ConnectionRequest&, const ApprovalPromptState& state) {
                                 asked.push_back(state.ticket);
                                 if (meanwhile) std::exchange(meanwhile, nullptr)();
                                 return ApprovalAnswer::remember;
                               },
                           .post = [this](Json command) { posted.push_back(std::move(command)); },
                           .accepting = [this] { return accepting; }}};
};

TEST_F(Approvals, OnlyTheNewestRequestIsAnswered) {
  meanwhile = [&] {
    prompts.handleApprovalRequest(request(2));
    prompts.handleApprovalRequest(request(3));
    prompts.approvalUpdate(request(2));
  };
  prompts.handleApprovalRequest(request(1));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(posted, std::vector{answer(3, true, true)});
}

TEST_F(Approvals, AWithdrawnExpiredOrAbandonedRequestGetsNoAnswer) {
  meanwhile = [&] { prompts.approvalUpdate(request(1)); };
  prompts.handleApprovalRequest(request(1));
  prompts.handleApprovalRequest(request(2, 0));
  meanwhile = [&] { prompts.abandon(); };
  prompts.handleApprovalRequest(request(3));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(posted.empty());
}

TEST_F(Approvals, NobodyIsAskedWhileSharingIsOff) {
  accepting = false;
  prompts.handleApprovalRequest(request(1));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(posted, std::vector{answer(1, false, false)});
}

TEST_F(Approvals, AMalformedRequestDoesNotBlockTheNext) {
  Json nameless = request(1);
  nameless.erase("name");
  EXPECT_ANY_THROW(prompts.handleApprovalRequest(nameless));
  prompts.handleApprovalRequest(request(2));
  EXPECT_EQ(posted, std::vector{answer(2, true, true)});
}

TEST(AccountEventQueue, KeepsTheOldestEventsAndFindsWithdrawals) {
  AccountEventQueue queue;
  for (int ticket = 1; ticket <= 65; ++ticket)
    queue.push(request(ticket, 0, "approvalInvalidated"));
  const std::deque<Json> batch = queue.takeAll();
  EXPECT_TRUE(approval_invalidated(batch, request(64)));
  EXPECT_FALSE(approval_invalidated(batch, request(65)));
  EXPECT_TRUE(queue.takeAll().empty());
}

}  // namespace
}  // namespace pelmar
