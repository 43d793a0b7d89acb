#include "account/host_presence.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "base/testing.h"

namespace pelmar {
namespace {

constexpr const char* kDisconnected = "서버 연결이 잠시 끊겼어요. 자동으로 다시 연결하고 있어요.";

TEST(OfferList, TakesTheSessionsAndRefusesAnAnswerWithoutThem) {
  EXPECT_EQ(offer_list(Json::parse(R"({"sessions":[{"id":"a"}],"more":1})")),
            Json::parse(R"([{"id":"a"}])"));
  // The newer feeds say so when nothing new has come.
  EXPECT_TRUE(offer_list(nullptr).is_null());
  for (const char* answer : {"{}", "[]", R"({"sessions":"none"})", R"({"sessions":null})",
                             R"({"sessions":{}})", R"("text")", "5"}) {
    SCOPED_TRACE(answer);
    EXPECT_FAILS(offer_list(Json::parse(answer)), "Account poll answer without sessions");
  }
}

// The feed of a service that answers a poll with an empty body now and then.
class HostPresenceTest : public testing::Test {
 protected:
  HostPresenceTest()
      : http_(store_),
        services_{.store = store_,
                  .http = http_,
                  .mailbox = mailbox_,
                  .stop = {},
                  .emit = [](const Json&) {},
                  .publish_state = [this](const std::string& text) { texts_.push_back(text); }},
        presence_(services_,
                  {.announce = [this](bool enabled, bool) { announced_.push_back(enabled); },
                   .poll =
                       [this] {
                         ++polls_;
                         Json answer = std::move(answers_.front());
                         answers_.erase(answers_.begin());
                         return answer;
                       }}) {}

  AccountStore store_;
  HTTP http_;
  AccountMailbox mailbox_;
  AccountServices services_;
  HostPresence presence_;
  std::vector<Json> answers_;
  std::vector<bool> announced_;
  std::vector<std::string> texts_;
  int polls_ = 0;
};

TEST_F(HostPresenceTest, AnEmptyAnswerIsWaitedOutAndSharingGoesOn) {
  // HTTP reads an empty body as {}.
  answers_ = {Json::object(), Json::object(), Json::parse(R"({"sessions":[]})")};
  presence_.request(true);
  // Later than the service's clock, so that the steps count from the times passed in.
  const ServiceTime start = http_.now() + 100'000;

  EXPECT_FALSE(presence_.maintain(start));
  EXPECT_THAT(announced_, testing::ElementsAre(true));
  EXPECT_TRUE(presence_.isOn() && presence_.isRecovering() && !presence_.isReady());
  EXPECT_THAT(texts_, testing::ElementsAre(kDisconnected));

  // 3 s after the first failure, 6 s after the second.
  EXPECT_FALSE(presence_.maintain(start + 2));
  EXPECT_EQ(polls_, 1);
  EXPECT_FALSE(presence_.maintain(start + 3));
  EXPECT_EQ(polls_, 2);
  EXPECT_FALSE(presence_.maintain(start + 8));
  EXPECT_EQ(polls_, 2);
  EXPECT_THAT(texts_, testing::ElementsAre(kDisconnected));

  const std::optional<HostPresence::Update> update = presence_.maintain(start + 9);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->sessions, Json::array());
  EXPECT_TRUE(update->confirmsPresence);
  EXPECT_TRUE(presence_.isReady());
  // Announced once: the presence itself never lapsed.
  EXPECT_THAT(announced_, testing::ElementsAre(true));
}

}  // namespace
}  // namespace pelmar
