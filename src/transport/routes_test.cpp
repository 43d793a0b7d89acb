#include "base/encoding.h"
#include "base/file.h"
#include "base/testing.h"
#include "base/text.h"
#include "transport/account_signal_route.h"
#include "transport/account_store.h"
#include "transport/direct_room_poller.h"
#include "transport/errors.h"
#include "transport/http.h"
#include "transport/remote_computer_attempt.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

// A well-formed room is 32 lowercase hex digits and a well-formed token 64. The route test spoils
// them by upper case and by dropping a character.
const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'f');
const PublicKey kHostKey{1};

// Method, path and token are judged together: a path that passes with one method or token can fail
// with another.
TEST(DirectRoutes, OnlyOwnedRoutesAreSent) {
  const std::string room = "/direct/rooms/" + kRoom;
  EXPECT_TRUE(is_owned_code_route("GET", room + "/state", kToken));
  EXPECT_TRUE(is_owned_code_route("POST", "/direct/codes/connect", ""));
  EXPECT_TRUE(is_owned_code_route("POST", room + "/approved", kToken));
  EXPECT_TRUE(is_owned_code_route("PUT", "/direct/code-hosts/" + kRoom, kToken));
  // The list is closed: a room's documents and sockets go their own ways.
  EXPECT_FALSE(is_owned_code_route("POST", room + "/signal", kToken));
  EXPECT_FALSE(is_owned_code_route("GET", room + "/signal", kToken));
  EXPECT_FALSE(is_owned_code_route("POST", room, kToken));
  // Connecting by code goes without a token, so one that is well formed is refused here too.
  EXPECT_FALSE(is_owned_code_route("POST", "/direct/codes/connect", kToken));
  // One character short, 63 instead of 64.
  EXPECT_FALSE(is_owned_code_route("DELETE", room, kToken.substr(1)));
  EXPECT_FALSE(is_owned_code_route("DELETE", room + "/state", kToken));
  EXPECT_FALSE(is_owned_code_route("DELETE", "/direct/rooms/" + ascii_upper(kRoom), kToken));
  // The room's 32 digits, cut 8-4-4-4-12 by dashes.
  EXPECT_EQ(code_session_name(kRoom), "01234567-89ab-cdef-0123-456789abcdef");
}

// The reply is read at time 1000. Its expiry of 1180 is the latest that passes, 180 s ahead; 1181
// is too far and 1000 leaves no time at all. The room and host IDs are equal in the good reply,
// and changing the host's alone breaks the binding.
TEST(DirectRoutes, ACodeReplyMustBindItsRoomToItsHost) {
  const auto parse = [](const Json& changes) {
    Json reply = {{"purpose", "code-session"},
                  {"id", kRoom},
                  {"token", kToken},
                  {"hostID", kRoom},
                  {"hostKey", base64_encode(kHostKey)},
                  {"expiresAt", 1180}};
    // Replaces or adds just the given members, so each case differs from a good reply in one
    // place.
    reply.update(changes);
    return parse_code_response(reply, 1000);
  };
  EXPECT_TRUE(parse({{"platform", "windows"}}).isWindows);
  // The platform is compared with its case.
  EXPECT_FAILS(parse({{"platform", "Windows"}}), "Unsupported code host platform");
  EXPECT_FAILS(parse({{"expiresAt", 1181}}), "Invalid code route binding");
  EXPECT_FAILS(parse({{"expiresAt", 1000}}), "Invalid code route binding");
  EXPECT_FAILS(parse({{"hostID", std::string(32, 'f')}}), "Invalid code route binding");
}

// The order of the checks matters, because one attempt goes through all of them. A reply for
// another user is passed over with false, while a wrong key or a declined state throws. None of
// these uses the attempt up: the acceptance after them still succeeds, and a second one is
// refused.
TEST(RemoteComputerAttempt, TakesOnlyRepliesForItsHostAndSession) {
  const TimePoint start(Seconds(50));
  const std::string key = base64_encode(kHostKey);
  RemoteComputerAttempt attempt("me", {key_id_of(kHostKey), key, "PC", true}, start);
  const auto answer = [&](const Json& changes, const char* user = "me") {
    // The service's reply has the session ID in lower case, whatever case the attempt keeps it in.
    Json reply = {{"id", ascii_lower(attempt.sessionId())},
                  {"hostKey", key},
                  {"expiresAt", 2},
                  {"state", "pending"}};
    reply.update(changes);
    return attempt.windows_viewer_response(user, attempt.token(), reply, 1, start);
  };
  EXPECT_FALSE(answer({{"state", "accepted"}}, "another"));
  EXPECT_FAILS(answer({{"hostKey", "other"}}), "Windows viewer response binding rejected");
  EXPECT_FAILS(answer({{"state", "declined"}}), "Windows viewer approval ended");
  EXPECT_FALSE(attempt.timedOut(start + Seconds(299)));
  EXPECT_TRUE(answer({{"state", "accepted"}}));
  EXPECT_FAILS(answer({{"state", "accepted"}}), "Unexpected Windows viewer response");
  // Acceptance replaces the long wait for approval with a shorter limit for connecting. Before it,
  // 299 s were still in time; now 30 s are too many.
  EXPECT_TRUE(attempt.timedOut(start + Seconds(30)));
}

TEST(RemoteComputerAttempt, ItsWindowMustFitTheClock) {
  const RemoteComputerSelection mac{key_id_of(kHostKey), base64_encode(kHostKey), "Mac", false};
  // The latest start whose 300 s window still ends on the clock. One microsecond later, the end
  // could not be represented.
  const TimePoint last = TimePoint::max() - Seconds(300);
  EXPECT_FAILS(RemoteComputerAttempt("me", mac, last + Microseconds(1)),
               "Invalid viewer attempt scope");
  RemoteComputerAttempt attempt("me", mac, last);
  const Json reply = {{"room", kRoom}, {"token", kToken}, {"hostKey", mac.publicKey}};
  // Late in the window, the 30 s for connecting would pass the end of the clock.
  EXPECT_FAILS(attempt.mac_viewer_route("me", attempt.token(), reply, last + Seconds(280)),
               "Unexpected Mac viewer route");
  // 270 + 30 s ends exactly at the clock's maximum, while the 280 s above would pass it by 10 s.
  // The refused call has left the attempt open, so the same reply is taken now.
  EXPECT_TRUE(attempt.mac_viewer_route("me", attempt.token(), reply, last + Seconds(270)));
}

// With no socket attached the signals pile up: 128 fit, and the next one is refused rather than
// pushing out an older one.
TEST(AccountSignalRoute, HoldsAHundredAndTwentyEightSignals) {
  AccountSignalRoute route;
  for (int count = 0; count < 128; ++count) route.queue_account_signal(count);
  EXPECT_FAILS(route.queue_account_signal(0), "Account signaling queue full");
}

// Takes the route's messages, or fails as a socket does whose send hung.
class SocketStandIn : public SignalSocket {
 public:
  // Throws before recording, so sent holds just the messages that got through.
  void send(const Json& message, Transport transport) override {
    EXPECT_EQ(transport, Transport::account);
    if (broken) throw AccountTransportError("Account signaling timed out");
    sent.push_back(message);
  }
  // Delivery can be in doubt only on a broken socket; setting uncertain alone changes nothing.
  bool deliveryUncertain() const override { return broken && uncertain; }

  std::vector<Json> sent;
  bool broken = false;
  bool uncertain = false;
};

// An idle timer passes at any time. Started at 10 s, it still passes at 15 s, throws one
// microsecond later, and is idle again after finish.
TEST(SendTimer, GivesASendFiveSeconds) {
  const TimePoint start{Seconds(10)};
  SendTimer timer;
  timer.check(start + Seconds(60));
  timer.start(start);
  timer.check(start + Seconds(5));
  EXPECT_THROW(timer.check(start + Seconds(5) + Microseconds(1)), AccountTransportError);
  timer.finish();
  timer.check(start + Seconds(60));
}

// Follows signal 1 through two failing sockets. The first leaves delivery in doubt and gives its
// own error text; the second fails with the plain transport error. In both cases the signal stays
// queued, so it goes out on the third socket, ahead of signal 2.
TEST(AccountSignalRoute, LosesNothingToABrokenSocketAndSaysWhenDeliveryIsUncertain) {
  AccountSignalRoute route;
  route.queue_account_signal(1);
  const auto hung = std::make_shared<SocketStandIn>();
  hung->broken = hung->uncertain = true;
  EXPECT_FAILS(route.attach(hung), "Signal delivery uncertain");
  const auto broken = std::make_shared<SocketStandIn>();
  broken->broken = true;
  EXPECT_THROW(route.attach(broken), AccountTransportError);
  // Neither is kept: what follows waits for the next socket.
  route.queue_account_signal(2);

  const auto next = std::make_shared<SocketStandIn>();
  route.attach(next);
  EXPECT_EQ(next->sent, (std::vector<Json>{1, 2}));
  // A socket that breaks while the peer sends costs the sender nothing, and keeps the message.
  next->broken = true;
  route.queue_account_signal(3);
  const auto last = std::make_shared<SocketStandIn>();
  route.attach(last);
  // Signals 1 and 2 left the queue once they were sent, so only 3 comes here.
  EXPECT_EQ(last->sent, std::vector<Json>{3});
  EXPECT_EQ(next->sent.size(), 2u);
}

// A record without a browser seed uses the device's keys for the browser as well, but a seed that
// is present must have the right length, and 31 bytes do not.
TEST(AccountRecord, ChecksItsIdentity) {
  const AccountRecord record = AccountRecord::withNewIdentity();
  Json saved = Json::parse(record.serialize());
  saved.erase("browserRootSeed");
  EXPECT_EQ(AccountRecord::parse(saved.dump()).browserKeys.publicKey, record.deviceKeys.publicKey);
  saved["browserRootSeed"] = base64_encode(Bytes(31));
  EXPECT_FAILS(AccountRecord::parse(saved.dump()), "Invalid browser device identity");
  // The bad seed is still in the record, so the error text also shows that the device's key pair
  // is checked before it.
  saved["publicKey"] = base64_encode(KeyPair::generate().publicKey);
  EXPECT_FAILS(AccountRecord::parse(saved.dump()), "Saved identity mismatch");
}

// The access token alone is as long as the 65,536 bytes the test allows for the account file, so a
// record holding it could not be read back. The refusal must come before anything changes, on disk
// or in memory.
TEST(AccountStore, TokensThatCouldNotBeLoadedAgainChangeNothing) {
  AccountStore store;
  HTTP http(store);
  const Path file = app_data_folder() / L"account.dpapi";
  const Bytes before = read_file(file, 65'536);
  const std::string deviceId = store.deviceId();

  const KeyPair keys = KeyPair::generate();
  Json reply = {{"deviceId", key_id_of(keys.publicKey)},
                {"userId", "me"},
                {"refreshToken", "r"},
                {"accessToken", std::string(65'536, 'a')},
                {"expiresAt", 1}};
  EXPECT_FAILS(http.adoptDeviceKey(reply, keys), "login_storage_failed");
  // The reply names the ID of the first key pair, so a fresh pair does not belong to it.
  EXPECT_FAILS(http.adoptDeviceKey(reply, KeyPair::generate()), "Account device mismatch");
  EXPECT_EQ(read_file(file, 65'536), before);
  EXPECT_EQ(store.deviceId(), deviceId);
  EXPECT_FALSE(http.signedIn());
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// The pause doubles for the first three failures, jumps to 20,000,000 at the fourth and then grows
// by 5,000,000 a failure. At the twelfth that makes 20 + 8 * 5 = 60 million, which is the cap, and
// a hundred failures give the same.
TEST(DirectRoomBackoff, GrowsAndIsCapped) {
  const std::pair<int, std::int64_t> cases[] = {{1, 500'000},     {2, 1'000'000},  {3, 2'000'000},
                                                {4, 20'000'000},  {5, 25'000'000}, {12, 60'000'000},
                                                {100, 60'000'000}};
  for (const auto& [failures, pause] : cases) EXPECT_EQ(direct_room_backoff(failures), pause);
}

// Null counts as absent for both cursor and packet. A cursor equal to the current one is allowed,
// and a message without one leaves it where it was. Packets are handed on in order, even one with
// nothing after its prefix.
TEST(DirectRoomMessages, MoveTheCursorOnlyForwardAndQueueEachPacket) {
  std::vector<std::string> packets;
  const auto take = [&](std::string packet) { packets.push_back(std::move(packet)); };
  EXPECT_EQ(
      take_room_messages({{{"cursor", 7}}, {{"cursor", nullptr}, {"packet", nullptr}}}, 3, take),
      7);
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(
      take_room_messages({{{"cursor", 7}, {"packet", "PSM1:"}}, {{"packet", "PSM1:x"}}}, 7, take),
      7);
  EXPECT_EQ(packets, (std::vector<std::string>{"PSM1:", "PSM1:x"}));

  // With the cursor at 7, these cases step back, are no integer, or are too large. UINT64_MAX is
  // among them because it would turn into -1 if it were read as a signed number.
  const std::pair<Json, const char*> refused[] = {
      {{{"cursor", 5}}, "Invalid direct room cursor"},
      {{{"cursor", 7.5}}, "Invalid direct room cursor"},
      {{{"cursor", "8"}}, "Invalid direct room cursor"},
      {{{"cursor", std::int64_t{1} << 53}}, "Invalid direct room cursor"},
      {{{"cursor", UINT64_MAX}}, "Invalid direct room cursor"},
      {{{"packet", 1}}, "Invalid direct room reply"},
      {Json::array(), "Invalid direct room reply"},
  };
  for (const auto& [message, text] : refused) {
    SCOPED_TRACE(message.dump());
    EXPECT_FAILS(take_room_messages({message}, 7, take), text);
  }
  // 2^53 - 1 is the largest cursor taken. Up to there a double holds each integer exactly.
  EXPECT_EQ(take_room_messages({{{"cursor", (std::int64_t{1} << 53) - 1}}}, 7, take),
            (std::int64_t{1} << 53) - 1);
}

}  // namespace
}  // namespace pelmar
