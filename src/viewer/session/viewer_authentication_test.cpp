#include "viewer/session/viewer_authentication.h"

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

class Authentication : public testing::Test {
 protected:
  Json hostHello(const Json& changes = Json::object()) const {
    Json hello = {{"sessionID", id},
                  {"publicKey", base64_encode(host.publicKey)},
                  {"nonce", hostNonce},
                  {"name", "Office"},
                  {"windowsDesktopNoticeVersion", 1}};
    hello.update(changes);
    return channel_message("hello", hello);
  }

  Json signal(std::uint64_t sequence, const Signal& content = {"ping"}) const {
    return signal_envelope(sign_signal_body(host, signal_body(address, sequence, content)));
  }

  KeyPair host = KeyPair::generate();
  const KeyPair own = KeyPair::generate();
  const std::string id = new_session_id();
  const std::string hostNonce = new_session_id();
  ViewerAuthentication viewer{
      own, base64_encode(host.publicKey), id, "Laptop", {{"windowsDesktopNoticeVersion", 1}}};
  SignalAddress address{id, channel_payload(viewer.helloMessage(), "hello").at("nonce"),
                        key_id_of(own.publicKey)};
  const TimePoint start{Seconds(100)};
};

TEST_F(Authentication, TakesOnlyTheChosenHostsHelloAndNeverASecondOne) {
  EXPECT_FAILS(viewer.acceptSignal(signal(1), start), "Viewer host not selected");
  const std::pair<Json, const char*> cases[] = {
      {{{"sessionID", new_session_id()}}, "Viewer host session mismatch"},
      {{{"publicKey", base64_encode(own.publicKey)}}, "Viewer host identity mismatch"},
      {{{"nonce", address.nonce}}, "Viewer host identity mismatch"},
      {{{"name", std::string(81, 'a')}}, "Invalid viewer host name"},
  };
  for (const auto& [changes, text] : cases) {
    EXPECT_FAILS(viewer.acceptHostHello(hostHello(changes)), text);
  }
  viewer.acceptHostHello(hostHello());
  viewer.acceptHostHello(hostHello());
  EXPECT_FAILS(viewer.acceptHostHello(hostHello({{"name", "Other"}})),
               "Viewer host changed during session");
  // The hello is not signed, and proves nothing yet.
  EXPECT_FAILS(viewer.markConnected(), "Unverified viewer cannot establish connection");
}

TEST_F(Authentication, ReleasesSignalsOnceAndInOrder) {
  viewer.acceptHostHello(hostHello());
  EXPECT_TRUE(viewer.acceptSignal(signal(2, {"b"}), start).empty());
  EXPECT_EQ(viewer.acceptSignal(signal(1, {"a"}), start), (std::vector<Signal>{{"a"}, {"b"}}));
  EXPECT_FAILS(viewer.acceptSignal(signal(2), start), "Viewer signal order rejected");
  EXPECT_FAILS(viewer.acceptSignal(signal(67), start), "Viewer signal order rejected");
  viewer.acceptSignal(signal(66), start);
  viewer.checkSignalOrder(start + Seconds(10));
  EXPECT_FAILS(viewer.checkSignalOrder(start + Seconds(11)), "Viewer signal order timed out");
}

TEST_F(Authentication, RefusesSignalsForOrFromAnybodyElse) {
  viewer.acceptHostHello(hostHello());
  for (std::string* member : {&address.sessionID, &address.nonce, &address.recipient}) {
    const std::string right = std::exchange(*member, new_session_id());
    EXPECT_FAILS(viewer.acceptSignal(signal(1), start), "Viewer signal binding rejected");
    *member = right;
  }
  host = KeyPair::generate();
  EXPECT_FAILS(viewer.acceptSignal(signal(1), start), "Viewer signal signature rejected");
}

TEST_F(Authentication, KeepsGreetingABlockedDesktopUntilItsOffer) {
  viewer.acceptHostHello(hostHello());
  EXPECT_TRUE(viewer.acceptSignal(signal(1, {"windows-desktop-blocked", 1}), start).empty());
  EXPECT_TRUE(viewer.hostDesktopBlocked() && viewer.helloDue());
  viewer.acceptSignal(signal(2, {"offer"}), start);
  EXPECT_FALSE(viewer.hostDesktopBlocked() || viewer.helloDue());
}

TEST(MacAuthentication, TakesOnlyALowerCaseCodeRoomAndNoWindowsHello) {
  const KeyPair own = KeyPair::generate();
  const std::string host = base64_encode(KeyPair::generate().publicKey);
  const std::string room(32, 'a');
  const auto make = [&](ViewerAuthentication::Platform platform, std::string codeRoom) {
    return ViewerAuthentication(own, host, new_session_id(), "Laptop", Json::object(), platform,
                                std::move(codeRoom));
  };
  using enum ViewerAuthentication::Platform;
  for (const auto& [platform, codeRoom] : {std::pair(mac, std::string(32, 'A')),
                                           {mac, std::string(31, 'a')},
                                           {mac, std::string(31, 'a') + "g"},
                                           {windows, room}}) {
    EXPECT_FAILS(make(platform, codeRoom), "Invalid Mac code room");
  }
  ViewerAuthentication reached = make(mac, room);
  EXPECT_TRUE(reached.isMac());
  EXPECT_FAILS(reached.acceptHostHello(channel_message("hello", Json::object())),
               "Direct viewer requires signed host document");
  EXPECT_FAILS(reached.acceptSignal(channel_message("signed", Json::object()), TimePoint()),
               "Viewer host not selected");
}

}  // namespace
}  // namespace pelmar
