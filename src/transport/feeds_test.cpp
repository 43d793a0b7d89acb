#include "base/testing.h"
#include "transport/directory_feed.h"
#include "transport/errors.h"
#include "transport/host_feed_protocol.h"
#include "transport/socket_inbox.h"

namespace pelmar {
namespace {

constexpr ServiceTime kStart = 1000;
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json with(Json message, const Json& changes) {
  message.update(changes);
  return message;
}

Json offers(int version, int sequence, ServiceTime expiresAt) {
  return {{"version", version},
          {"sequence", sequence},
          {"expiresAt", expiresAt},
          {"sessions", Json::array()}};
}

TEST(EventsPresence, HeartbeatsKeepItAliveAndSilenceEndsIt) {
  EventsPresence presence(kStart);
  EXPECT_TRUE(presence.lease().isSilent(kStart + 6));
  presence.accept(offers(2, 1, kStart + 600), kStart);
  const Json reply = {{"heartbeat", 2}, {"ok", true}};
  EXPECT_FAILS(presence.accept(reply, kStart), "Invalid account heartbeat reply");

  EXPECT_TRUE(presence.heartbeat(kStart));
  EXPECT_FALSE(presence.heartbeat(kStart + 30));
  EXPECT_FALSE(presence.accept(reply, kStart + 30));
  EXPECT_TRUE(presence.heartbeat(kStart + 30));
  EXPECT_FALSE(presence.lease().isSilent(kStart + 75));
  EXPECT_TRUE(presence.lease().isSilent(kStart + 76));
  EXPECT_FALSE(presence.lease().isWornOut(kStart + 569));
  EXPECT_TRUE(presence.lease().isWornOut(kStart + 570));
}

TEST(EventsPresence, RefusesWhatBreaksTheRules) {
  EventsPresence presence(kStart);
  EXPECT_FAILS(presence.answerProbe({{"presenceProbe", kId}}, kStart), "Invalid presence probe");
  presence.accept(offers(2, 1, 2000), kStart);
  EXPECT_FAILS(presence.answerProbe({{"presenceProbe", "X"}}, kStart), "Invalid presence nonce");
  const Json next = offers(2, 2, 2000);
  const std::pair<Json, const char*> cases[] = {
      {{{"sequence", 3}}, "Invalid account event snapshot"},
      {{{"extra", 1}}, "Invalid account event snapshot"},
      {{{"sessions", Json(33, Json::object())}}, "Invalid account event snapshot"},
      {{{"expiresAt", 2001}}, "Invalid account event lifetime"},
      {{{"sessions", Json(1, {{"id", kId}})}}, "Invalid account event session"},
  };
  for (const auto& bad : cases)
    EXPECT_FAILS(presence.accept(with(next, bad.first), kStart), bad.second);
  EXPECT_TRUE(presence.accept(next, kStart));
}

TEST(UpdatesLease, LastsThirtyRequestsOrFortyFourSeconds) {
  UpdatesLease lease(kStart);
  for (int sequence = 1; sequence <= 30; ++sequence) {
    EXPECT_EQ(lease.nextRequest(kStart)["sequence"], sequence);
    EXPECT_FAILS(lease.acceptReply(offers(1, sequence, kStart + 91), kStart),
                 "Expired account updates response");
    lease.acceptReply(offers(1, sequence, kStart + 90), kStart);
  }
  EXPECT_FAILS(lease.nextRequest(kStart), "Invalid account updates lease");
  EXPECT_TRUE(lease.isUsable(kStart + 44));
  EXPECT_FALSE(lease.isUsable(kStart + 45));
}

TEST(DirectorySubscription, RefusesWhatBreaksTheRules) {
  DirectorySubscription subscription(kStart);
  Json snapshot = {{"version", 1},      {"type", "snapshot"},    {"sequence", 1},
                   {"expiresAt", 2000}, {"subscriptionId", kId}, {"devices", Json::array()}};
  EXPECT_TRUE(subscription.accept(snapshot, kStart));
  snapshot["sequence"] = 2;
  const Json device = {{"id", std::string(64, 'a')},   {"name", "PC"},
                       {"platform", "Windows"},        {"publicKey", std::string(43, 'A') + "="},
                       {"connectionStatus", "online"}, {"unattended", 1}};
  const auto listing = [&](const Json& changes) {
    return Json{{"devices", Json(1, with(device, changes))}};
  };
  const std::pair<Json, const char*> cases[] = {
      {{{"type", "update"}}, "Invalid directory snapshot"},
      {{{"subscriptionId", "1" + kId.substr(1)}}, "Invalid directory lifetime"},
      {listing({{"connectionStatus", "Online"}}), "Invalid directory state"},
      {listing({{"unattended", true}}), "Invalid directory permission"},
      {listing(Json::object()), "등록된 기기 신원이 맞지 않아요."},
  };
  for (const auto& bad : cases)
    EXPECT_FAILS(subscription.accept(with(snapshot, bad.first), kStart), bad.second);
}

TEST(SocketInbox, IsBounded) {
  SocketInbox inbox(64);
  for (int count = 0; count < 128; ++count) inbox.add("1", true);
  EXPECT_FAILS(inbox.add("1", true), "Signaling queue full");
  EXPECT_EQ(inbox.take().size(), 128u);
  EXPECT_FAILS(inbox.add(std::string(25, '[') + std::string(25, ']'), true),
               "Signaling nesting exceeds bound");
  inbox.add(std::string(64, ' '), false);
  EXPECT_FAILS(inbox.add("1", true), "Account signal too large");
}

TEST(RetryAfter, IsPlainSecondsWithinADay) {
  EXPECT_EQ(parse_retry_after("86400"), 86'400);
  for (const char* text : {"0", "86401", "+5", "120 ", "Wed, 21 Oct 2026 07:28:00 GMT", ""}) {
    EXPECT_EQ(parse_retry_after(text), 0) << text;
  }
}

}  // namespace
}  // namespace pelmar
