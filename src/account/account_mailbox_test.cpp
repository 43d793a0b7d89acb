#include "account/account_mailbox.h"

#include "account/viewer_link.h"
#include "base/testing.h"

namespace pelmar {
namespace {

class IdleViewer final : public ViewerLink {
  std::shared_ptr<ViewerSession> session() const override { return nullptr; }
  Status status() const override { return {}; }
  void fail(const std::string&) override {}
  bool helloDue() const override { return false; }
  Json helloMessage() override { return {}; }
  void queue_viewer_signal(const Json&) override {}
};

TEST(AccountMailbox, AFullQueueStillCancelsAndStillTakesAPeersEnd) {
  AccountMailbox mailbox;
  for (int count = 0; count < 65; ++count) mailbox.post({{"type", "refresh"}});
  const std::uint64_t intent = mailbox.outboundGeneration();
  mailbox.post({{"type", "cancelComputer"}});
  mailbox.post({{"type", "peerFailure"}});

  EXPECT_FALSE(mailbox.intent_matches(intent));
  const std::vector<Json> commands = mailbox.take({}, Milliseconds(0));
  ASSERT_EQ(commands.size(), 65u);
  EXPECT_EQ(commands.back().at("type"), "peerFailure");
  EXPECT_TRUE(mailbox.take({}, Milliseconds(0)).empty());
}

TEST(AccountMailbox, ACancellationHoldsBeforeItIsHandled) {
  const struct {
    Json command;
    bool endsViewer;
    bool endsCodeShare;
  } cases[] = {
      {{{"type", "cancelComputer"}}, true, false},
      {{{"type", "logout"}}, true, true},
      {{{"type", "codeShare"}}, false, true},
      {{{"type", "codeShare"}, {"enabled", true}}, false, false},
      {42, false, false},
  };
  for (const auto& each : cases) {
    AccountMailbox mailbox;
    const std::uint64_t codeShare = mailbox.codeShareGeneration();
    mailbox.setViewerSession(std::make_shared<IdleViewer>(), mailbox.outboundGeneration());
    mailbox.post(each.command);
    EXPECT_EQ(mailbox.viewerSession() == nullptr, each.endsViewer) << each.command;
    EXPECT_EQ(mailbox.codeShareGeneration() != codeShare, each.endsCodeShare) << each.command;
  }
}

TEST(AccountMailbox, OnlyARequestMadeAfterTheCancellationIsStillWanted) {
  AccountMailbox mailbox;
  mailbox.post({{"type", "connectCode"}, {"outboundIntent", mailbox.outboundGeneration() + 1}});
  mailbox.post({{"type", "cancelComputer"}});
  mailbox.post({{"type", "connectComputer"}});
  const std::vector<Json> commands = mailbox.take({}, Milliseconds(0));
  EXPECT_FALSE(mailbox.intent_matches(commands.at(0).at("outboundIntent")));
  EXPECT_TRUE(mailbox.intent_matches(commands.at(2).at("outboundIntent")));
}

}  // namespace
}  // namespace pelmar
