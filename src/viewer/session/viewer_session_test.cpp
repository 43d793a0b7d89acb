#include "viewer/session/viewer_session.h"

#include "base/encoding.h"
#include "base/testing.h"
#include "viewer/session/recovery_window.h"

namespace pelmar {
namespace {

constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr const char* kInvalid = "Invalid viewer screen configuration";
constexpr TimePoint kStart{Seconds(100)};

Json new_description() {
  Json description = Json::parse(R"({
      "videoTrackID": "track", "screenLocked": false, "windowsConfigurationVersion": 2,
      "geometry": {"displayID": 1, "originX": 0, "originY": 0, "logicalWidth": 1920,
                   "logicalHeight": 1080, "pixelWidth": 8192, "pixelHeight": 4096},
      "displays": [{"id": 1, "name": "Main", "width": 1920, "height": 1080}]})");
  description["hostTimestampMS"] = kNowMs;
  description["geometry"]["epoch"] = new_session_id();
  for (const char* name : kCapabilityNames) description["capabilities"][name] = true;
  return description;
}

Json new_stream() {
  return {{"version", 1},       {"codec", "hevc"},        {"transport", "webRTC"},
          {"trackID", "track"}, {"id", new_session_id()}, {"fps", 60}};
}

TEST(ScreenDescription, IsRefusedOutsideItsBounds) {
  const Json valid = new_description();
  validate_screen_configuration(valid, kNowMs + 86'400'000);
  const std::pair<const char*, Json> cases[] = {
      {"/hostTimestampMS", kNowMs - 86'400'001}, {"/videoTrackID", std::string(101, 'a')},
      {"/geometry/pixelHeight", 4097},           {"/geometry/displayID", 1.0},
      {"/displays/1", valid["displays"][0]},     {"/capabilities/view", false},
      {"/windowsConfigurationVersion", 3},
  };
  for (const auto& [path, value] : cases) {
    SCOPED_TRACE(path);
    Json description = valid;
    description[Json::json_pointer(path)] = value;
    EXPECT_FAILS(validate_screen_configuration(description, kNowMs), kInvalid);
  }
}

class ScreenRequest : public testing::Test {
 protected:
  ScreenRequest() {
    record.acceptStream(stream);
    record.acceptReady(description, kNowMs);
    const Json request = requests.beginSettings({{"fps", 30}}, description).value();
    EXPECT_TRUE(record.beginRequest("video", request, kStart));
    reply = {{"sessionID", id},
             {"kind", "video"},
             {"requestID", request["requestID"]},
             {"requestEpoch", request["epoch"]},
             {"epoch", request["epoch"]},
             {"status", "unchanged"},
             {"result", "matched"}};
  }

  Json request(const Json& members = {{"fps", 30}}) const {
    Json request = members;
    request.update({{"sessionID", id},
                    {"epoch", description["geometry"]["epoch"]},
                    {"requestID", new_session_id()}});
    return request;
  }

  const std::string id = new_session_id();
  const Json stream = new_stream();
  Json description = new_description();
  ScreenConfigurationRecord record{id};
  ScreenRequests requests{id};
  Json reply;
};

TEST_F(ScreenRequest, ALateReplyStillCountsOnce) {
  EXPECT_FALSE(requests.beginSettings({{"fps", 15}}, description));
  EXPECT_FALSE(record.takeLateRequest(kStart + Seconds(9)));
  requests.markLate(record.takeLateRequest(kStart + Seconds(10)).value());
  EXPECT_FALSE(requests.isPending());

  EXPECT_TRUE(record.acceptConfigurationResult(reply));
  EXPECT_FALSE(record.acceptConfigurationResult(reply));
  requests.applyConfigurationResult(reply, true);
  EXPECT_EQ(requests.videoSettings().fps, 30);
}

TEST_F(ScreenRequest, AHostWithoutDisplayFitMayRestartItsStreamUnderANewEpoch) {
  reply.update({{"ready", description}, {"offer", new_stream()}});
  EXPECT_FAILS(record.acceptDisplayConfiguration(reply, kNowMs), kInvalid);
  reply["ready"] = new_description();
  EXPECT_TRUE(record.acceptDisplayConfiguration(reply, kNowMs));
}

TEST_F(ScreenRequest, ADisplayFitReplyNeedsAHostThatFitsAndANewStream) {
  record.acceptConfigurationResult(reply);
  const Json fit = request({{"width", 1920}, {"height", 1080}, {"enabled", true}});
  ASSERT_TRUE(record.beginRequest("displayFit", fit, kStart));
  Json answer = {{"requestID", fit["requestID"]},
                 {"requestEpoch", fit["epoch"]},
                 {"result", "matched"},
                 {"ready", new_description()},
                 {"offer", new_stream()}};
  EXPECT_FAILS(record.acceptDisplayConfiguration(answer, kNowMs), kInvalid);
  answer["ready"]["windowsDisplayFitVersion"] = 1;
  for (const auto& [path, value] : {std::pair("/offer", stream), {"/ready", description}}) {
    SCOPED_TRACE(path);
    Json unchanged = answer;
    unchanged[Json::json_pointer(path)] = value;
    if (std::string(path) == "/ready") unchanged["ready"]["windowsDisplayFitVersion"] = 1;
    EXPECT_FAILS(record.acceptDisplayConfiguration(unchanged, kNowMs), kInvalid);
  }
  EXPECT_TRUE(record.acceptDisplayConfiguration(answer, kNowMs));
  EXPECT_FALSE(record.hasRequests());
}

TEST_F(ScreenRequest, RepliesOfAnotherEpochAreDroppedAndContradictionsFail) {
  Json other = reply;
  other["requestEpoch"] = new_session_id();
  EXPECT_FALSE(record.acceptConfigurationResult(other));
  Json contradicting = reply;
  contradicting.update({{"status", "rejected"}, {"result", "matched"}});
  EXPECT_FAILS(record.acceptConfigurationResult(contradicting), kInvalid);
  Json busy = reply;
  busy.update({{"status", "rejected"}, {"result", "busy"}});
  EXPECT_TRUE(record.acceptConfigurationResult(busy));
  EXPECT_FALSE(record.hasRequests());
}

TEST_F(ScreenRequest, WithinAnEpochTheScreenAndItsRequestsStay) {
  record.acceptReady(description, kNowMs);
  EXPECT_TRUE(record.hasRequests());
  Json resized = description;
  resized["geometry"]["pixelWidth"] = 4096;
  EXPECT_FAILS(record.acceptReady(resized, kNowMs), kInvalid);
  record.acceptReady(new_description(), kNowMs);
  EXPECT_FALSE(record.hasRequests());
}

TEST_F(ScreenRequest, AMacMayResizeWithinAnEpochButNotMoveOrSwitchTrack) {
  Json resized = description;
  resized["geometry"]["pixelWidth"] = 4096;
  EXPECT_EQ(record.macReadyRefusal(resized, kNowMs), 2);
  record.acceptReady(resized, kNowMs, /*mac=*/true);
  Json moved = resized;
  moved["geometry"]["originX"] = 10;
  EXPECT_FAILS(record.acceptReady(moved, kNowMs, true), kInvalid);
  EXPECT_EQ(record.macReadyRefusal(moved, kNowMs), 2);
  Json retracked = resized;
  retracked["videoTrackID"] = "other";
  EXPECT_FAILS(record.acceptReady(retracked, kNowMs, true), kInvalid);
  EXPECT_EQ(record.macReadyRefusal(retracked, kNowMs), 3);
  EXPECT_EQ(record.macReadyRefusal(Json::object(), kNowMs), 1);
  record.changingDisplay();
  EXPECT_FALSE(record.hasRequests());
  record.acceptReady(moved, kNowMs, true);
}

TEST_F(ScreenRequest, EightLateRequestsHoldBackANinth) {
  TimePoint now = kStart;
  for (int late = 1; late < 8; ++late) {
    now += Seconds(10);
    ASSERT_TRUE(record.takeLateRequest(now));
    ASSERT_TRUE(record.beginRequest("video", request(), now)) << late << " late";
  }
  now += Seconds(10);
  ASSERT_TRUE(record.takeLateRequest(now));
  EXPECT_FALSE(record.beginRequest("video", request(), now));
}

TEST(RecoveryWindow, IsExtendedByOneIceRestart) {
  RecoveryWindow window;
  EXPECT_FALSE(window.noteIceCredentials("a=ice-ufrag:a\r\n", kStart, false));
  window.noteLoss(kStart);
  EXPECT_TRUE(window.noteIceCredentials("a=ice-ufrag:b\r\n", kStart + Seconds(5), true));
  EXPECT_FALSE(window.noteIceCredentials("a=ice-ufrag:c\r\n", kStart + Seconds(7), true));
  EXPECT_FALSE(window.expired(kStart + Seconds(12)));
  EXPECT_TRUE(window.expired(kStart + Seconds(13)));
}

TEST(ScreenRecovery, AsksABusyHostThreeTimes) {
  ScreenRecovery recovery;
  recovery.takeFileStatus(
      {{"filesOnly", true}, {"locked", false}, {"windowsScreenRecoveryID", new_session_id()}},
      true);
  int asked = 0;
  for (TimePoint now = kStart; now < kStart + Seconds(5); now += Milliseconds(100)) {
    if (std::optional<Json> request = recovery.takeRequest("session", now)) {
      EXPECT_EQ(now, kStart + Milliseconds(600) * asked++);
      (*request)["windowsResult"] = "busy";
      recovery.takeAnswer(*request, now);
    }
  }
  EXPECT_EQ(asked, 3);
}

std::shared_ptr<ViewerSession> new_session() {
  return std::make_shared<ViewerSession>(
      std::make_unique<ViewerAuthentication>(KeyPair::generate(),
                                             base64_encode(KeyPair::generate().publicKey),
                                             new_session_id(), "Laptop", Json::object()),
      [](const Json&) {}, Json::array());
}

TEST(ViewerSession, IsForAWindowsHostOnly) {
  auto mac = std::make_unique<ViewerAuthentication>(
      KeyPair::generate(), base64_encode(KeyPair::generate().publicKey), new_session_id(), "Laptop",
      Json::object(), ViewerAuthentication::Platform::mac);
  EXPECT_FAILS(ViewerSession(
                   std::move(mac), [](const Json&) {}, Json::array()),
               "Viewer platform owner mismatch");
}

TEST(ViewerSession, EndsAtOnceBeforeItIsLiveAndSendsNothing) {
  const auto session = new_session();
  EXPECT_FALSE(session->windowCallbacks().send("control-reliable", {{"input", {{"_0", 1}}}}));
  session->windowCallbacks().endSession();
  session->fail("Later");
  EXPECT_EQ(session->status().state, ViewerSession::State::ended);
  EXPECT_EQ(session->status().failureReason, "");
}

TEST(ViewerSession, CallbacksOutliveTheirSessionHarmlessly) {
  ViewerWindowCallbacks callbacks = new_session()->windowCallbacks();
  EXPECT_FALSE(callbacks.send("control-reliable", Json::object()));
  EXPECT_FALSE(callbacks.configureScreen({{"fps", 30}}));
  EXPECT_FALSE(callbacks.snapshot().live);
  callbacks.endSession();
}

TEST(ViewerSession, AttachingToAGoneWindowFailsAndClosesIt) {
  const auto session = new_session();
  const HWND window =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(window);
  EXPECT_FAILS(session->attach(window), "Viewer workspace unavailable");
  EXPECT_EQ(session->status().state, ViewerSession::State::failed);
  EXPECT_EQ(session->status().failureReason, "Viewer workspace unavailable");
  EXPECT_FAILS(session->attach(window), "Viewer workspace already attached");
}

TEST(ViewerSession, FailsWhenTheHostFloodsItsQueue) {
  const auto session = new_session();
  for (int signal = 0; signal < 129; ++signal) session->queue_viewer_signal({{"ping", signal}});
  EXPECT_EQ(session->status().failureReason, "Viewer signaling queue exceeded");
}

TEST(ViewerSession, TimesOutAndKeepsItsFirstReason) {
  const auto session = new_session();
  session->tick(monotonic_now());
  EXPECT_EQ(session->status().state, ViewerSession::State::created);
  session->tick(monotonic_now() + Seconds(30));
  session->fail("Later");
  session->close();
  EXPECT_EQ(session->status().state, ViewerSession::State::failed);
  EXPECT_EQ(session->status().failureReason, "Viewer connection timed out");
}

}  // namespace
}  // namespace pelmar
