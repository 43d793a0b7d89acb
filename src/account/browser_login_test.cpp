#include "account/browser_login.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/testing.h"
#include "transport/errors.h"

namespace pelmar {
namespace {

const std::string kService = "https://service.test";
const std::string kPage = kService + "/login/browser?";

PendingBrowserLogin start(const Json& changes = Json::object()) {
  Json reply = {{"id", "login-1"},
                {"authorizationURL", kPage + "id=login-1"},
                {"verificationCode", "09afAF"},
                {"expiresAt", 1100}};
  reply.update(changes);
  return start_browser_login(reply, kService);
}

KeyPair browser_keys() { return KeyPair::fromSeed(std::array<std::uint8_t, 32>{7}); }

TEST(BrowserLogin, RefusesAStartReplyThatCouldSendTheUserElsewhere) {
  const std::pair<const char*, Json> cases[] = {
      {"authorizationURL", "https://service.test.evil.test/login/browser?id=1"},
      {"authorizationURL", kService + "/login/browser"},
      {"authorizationURL", kPage + "a\r\nb"},
      {"authorizationURL", kPage + std::string(4096, 'a')},
      {"id", ""},
      {"id", std::string(101, 'a')},
      {"verificationCode", "12G4"},
      {"verificationCode", std::string(33, '1')},
      {"expiresAt", 0},
  };
  for (const auto& change : cases) {
    EXPECT_FAILS(start({{change.first, change.second}}), kInvalidLoginResponse) << change.second;
  }
}

// A change here would give every PC a new identity.
TEST(BrowserLogin, DerivesOneKeyForEachAccount) {
  const KeyPair keys = derive_account_key(browser_keys(), "user-1");
  EXPECT_EQ(hex_lower(ByteSpan(keys.privateKey).first(32)),
            "6036fddb9b7937786acdcf329ad65ee6e355eec63797fe6e4d9019ade7afd382");
  EXPECT_NE(derive_account_key(browser_keys(), "user-2").publicKey, keys.publicKey);
  EXPECT_EQ(derive_account_key(browser_keys(), "").publicKey, browser_keys().publicKey);
}

TEST(BrowserLogin, OnlyTheCompletionProvesTheAccountKey) {
  PendingBrowserLogin login = start();
  const Json plain = {{"id", "login-1"}, {"windowsAccountKeys", true}};
  EXPECT_EQ(complete_browser_login(login, kLoginCompletePath, browser_keys()), plain);

  login.windowsAccountScope = "user-1";
  EXPECT_EQ(complete_browser_login(login, kLoginStatusPath, browser_keys()), plain);
  const Json body = complete_browser_login(login, kLoginCompletePath, browser_keys());
  EXPECT_TRUE(verify_signature(base64_decode(body.at("accountPublicKey").get<std::string>()),
                               bytes_of("pelmar-windows-browser-complete:login-1"),
                               base64_decode(body.at("accountProof").get<std::string>())));
}

class LoginPoll : public testing::Test {
 protected:
  bool poll(ServiceTime now) {
    const auto request = [this](std::string_view path) {
      ++requests;
      return path == kLoginStatusPath ? status : completion;
    };
    return poll_browser_login(login, now, request,
                              [this](const Json&) { require(canSave, kLoginStorageFailed); });
  }

  PendingBrowserLogin login = start();
  Json status = {{"state", "approved"}};
  Json completion = Json::object();
  bool canSave = true;
  int requests = 0;
};

TEST_F(LoginPoll, AsksEveryTwoSecondsAndLessOftenAfterFailures) {
  status["state"] = "waiting";
  for (const ServiceTime now : {1000, 1001, 1002}) EXPECT_FALSE(poll(now));
  EXPECT_EQ(requests, 2);

  for (const int wait : {2, 4, 8, 16, 32, 32}) {
    login.failed(1002, 0);
    EXPECT_EQ(login.nextPollAt, 1002 + wait);
  }
  login.failed(1002, 60);
  EXPECT_FALSE(poll(1061));
  EXPECT_EQ(login.failures, 5);
  EXPECT_FALSE(poll(1062));
  EXPECT_EQ(login.failures, 0);
  EXPECT_FAILS(poll(1100), "browser_login_expired");
}

TEST_F(LoginPoll, EndsOnAFinalOrMalformedAnswer) {
  const std::pair<Json, const char*> cases[] = {
      {{{"state", "consumed"}}, "browser_login_consumed"},
      {{{"state", "cancelled"}}, "browser_login_cancelled"},
      {{{"state", "Approved"}}, kInvalidLoginResponse},
      {{{"state", "approved"}, {"windowsAccountScope", ""}}, kInvalidLoginResponse},
      {{{"state", "approved"}, {"windowsAccountScope", std::string(257, 'u')}},
       kInvalidLoginResponse},
  };
  for (const auto& [answer, word] : cases) {
    login = start();
    status = answer;
    EXPECT_FAILS(poll(1000), word) << answer;
  }
  login = start();
  status = {{"state", "approved"}};
  completion = Json::array();
  EXPECT_FAILS(poll(1000), kInvalidLoginResponse);
}

TEST_F(LoginPoll, HoldsTokensThatCouldNotBeSavedUntilItExpires) {
  canSave = false;
  EXPECT_FAILS(poll(1000), kLoginStorageFailed);
  canSave = true;
  EXPECT_FAILS(poll(1100), kLoginStorageFailed);
  EXPECT_TRUE(poll(1002));
  EXPECT_EQ(requests, 2);
}

TEST(BrowserLogin, TheKindOfFailureOutweighsItsWord) {
  const char* wrongOwner = "device_revoked_or_wrong_owner";
  EXPECT_EQ(login_failure_text(APIError(wrongOwner, 403)), login_error_text(wrongOwner));
  EXPECT_THAT(login_failure_text(APIError("other", 403)), testing::HasSubstr("거절했어요"));
  EXPECT_THAT(login_failure_text(APIError(wrongOwner, 429)), testing::HasSubstr("너무 많아요"));
  EXPECT_EQ(login_failure_text(APIError(wrongOwner, 502)),
            login_failure_text(AccountTransportError("down")));
}

}  // namespace
}  // namespace pelmar
