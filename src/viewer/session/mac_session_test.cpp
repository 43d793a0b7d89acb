#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "viewer/session/viewer_session.h"

namespace pelmar {
namespace {

class MacSessionTest : public testing::Test {
 protected:
  std::shared_ptr<ViewerSession> session(Microseconds approval = {}, std::string room = {}) {
    auto authentication = std::make_shared<ViewerAuthentication>(
        own, base64_encode(host.publicKey), new_session_id(), "Laptop",
        Json{{"supportsLockedSession", true}}, ViewerAuthentication::Platform::mac,
        std::move(room));
    hello = authentication;
    return std::make_shared<ViewerSession>(
        authentication, [](const Json&) {}, Json::array(),
        std::make_shared<ViewerMacVideo>(MacQuality{}, false), approval);
  }

  const KeyPair own = KeyPair::generate();
  const KeyPair host = KeyPair::generate();
  std::shared_ptr<ViewerAuthentication> hello;
};

TEST_F(MacSessionTest, AMacNeedsItsRouteAndAWindowsHostNone) {
  const auto mac = std::make_shared<ViewerAuthentication>(
      own, base64_encode(host.publicKey), new_session_id(), "Laptop", Json::object(),
      ViewerAuthentication::Platform::mac);
  EXPECT_FAILS(
      ViewerSession(mac, [](const Json&) {}, Json::array()), "Viewer platform owner mismatch");
  const auto windows = std::make_shared<ViewerAuthentication>(
      own, base64_encode(host.publicKey), new_session_id(), "Laptop", Json::object());
  EXPECT_FAILS(ViewerSession(
                   windows, [](const Json&) {}, Json::array(),
                   std::make_shared<ViewerMacVideo>(MacQuality{}, false)),
               "Viewer platform owner mismatch");
  EXPECT_FAILS(session(Microseconds(180'000'001)), "Invalid code approval lifetime");
  EXPECT_NO_THROW(session(Microseconds(180'000'000)));
}

TEST_F(MacSessionTest, TheDocumentQueueIsBounded) {
  const auto mac = session();
  mac->queue_viewer_document("PSM1:", 0);
  EXPECT_FAILS(mac->queue_viewer_document("PSM", 0), "Invalid viewer document queue");
  EXPECT_FAILS(mac->queue_viewer_document("psm1:abc", 0), "Invalid viewer document queue");
  EXPECT_FAILS(mac->queue_viewer_document("PSM1:", -1), "Invalid viewer document queue");
  EXPECT_FAILS(mac->queue_viewer_document("PSM1:" + std::string(600'000, 'A'), 0),
               "Invalid viewer document queue");
  for (int queued = 1; queued < 16; ++queued) mac->queue_viewer_document("PSM1:", 0);
  EXPECT_FAILS(mac->queue_viewer_document("PSM1:", 0), "Invalid viewer document queue");
  // Its signals come only in documents.
  EXPECT_FAILS(mac->queue_viewer_signal({{"ping", 1}}), "Invalid viewer socket input");
  // Once over, documents and signals are dropped without complaint.
  mac->endSession();
  EXPECT_NO_THROW(mac->queue_viewer_document("PSM1:", 0));
  EXPECT_NO_THROW(mac->queue_viewer_signal({{"ping", 1}}));
}

TEST_F(MacSessionTest, ACodeApprovalRunsOutButNeverFailsAnEndedSession) {
  const TimePoint start = monotonic_now();
  const auto waiting = session(Microseconds(5'000'000), std::string(32, 'a'));
  waiting->tick(start + Seconds(4));
  EXPECT_EQ(waiting->status().state, ViewerSession::State::created);
  waiting->tick(start + Seconds(6));
  EXPECT_EQ(waiting->status().state, ViewerSession::State::failed);
  EXPECT_EQ(waiting->status().failureReason, "Code approval expired");

  const auto ended = session(Microseconds(5'000'000), std::string(32, 'a'));
  ended->endSession();
  ended->tick(start + Seconds(6));
  EXPECT_EQ(ended->status().state, ViewerSession::State::ended);
  EXPECT_EQ(ended->status().failureReason, "");

  // Without an approval, the usual time-out holds.
  const auto plain = session();
  plain->tick(start + Seconds(31));
  EXPECT_EQ(plain->status().failureReason, "Viewer connection timed out");
}

TEST(CodeApproval, IsUsedUpByTheFirstSignOfAConnectionInItsTime) {
  using enum ViewerRTC::State;
  const TimePoint start = monotonic_now();
  CodeApproval approval(start, Microseconds(120'000'000));
  // Losing or closing a connection is no approval of it.
  EXPECT_TRUE(approval.admit(disconnected, start + Seconds(10)));
  EXPECT_TRUE(approval.admit(closed, start + Seconds(10)));
  EXPECT_TRUE(approval.pending());
  // A connection on its way at 100 s uses it up; connecting counts again from then.
  EXPECT_TRUE(approval.admit(connecting, start + Seconds(100)));
  EXPECT_FALSE(approval.pending());
  EXPECT_EQ(approval.connectingSince(), start + Seconds(100));
  EXPECT_TRUE(approval.admit(connected, start + Seconds(130)));
  EXPECT_FALSE(approval.expired(start + Seconds(130)));

  for (const ViewerRTC::State report : {connecting, connected}) {
    CodeApproval late(start, Microseconds(120'000'000));
    EXPECT_FALSE(late.admit(report, start + Seconds(120)));
    EXPECT_FALSE(late.admit(report, start - Seconds(1)));
    EXPECT_TRUE(late.expired(start + Seconds(120)));
  }

  const CodeApproval none(start, Microseconds{});
  EXPECT_FALSE(none.pending());
  EXPECT_FALSE(none.expired(start + Seconds(500)));
}

TEST_F(MacSessionTest, TheHelloCarriesTheFirstVideoRequest) {
  const auto mac = session();
  const std::int64_t now = unix_seconds();
  hello->signDocument(Json::array(), now + 900, now);
  // Once the hello has gone out, it stays as it was.
  EXPECT_FAILS(hello->sendInitialOffer("initialBrim", "brim-start", Json::object()),
               "Invalid initial viewer offer");
  const ViewerWindowCallbacks callbacks = mac->windowCallbacks();
  // Nothing to unlock: no client, no challenge.
  EXPECT_FALSE(callbacks.unlockMac("challenge", "secret"));
  EXPECT_TRUE(callbacks.snapshot().unlockToken.empty());
}

}  // namespace
}  // namespace pelmar
