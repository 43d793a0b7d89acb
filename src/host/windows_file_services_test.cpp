#include "host/windows_file_services.h"

#include <gmock/gmock.h>

#include "files/testing.h"
#include "host/testing.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::SizeIs;
using State = DataLink::State;
using fake::Link;

constexpr const char* kTooManyRequests = "파일 요청이 많아요. 잠시 후 다시 시도해 주세요.";
constexpr const char* kNoLibrary = "Windows에서 공유 폴더와 파일 보기 권한을 확인해 주세요.";
constexpr std::uint64_t kFullMediaBuffer = 262'144;

std::string request_id(int n) { return std::format("0F8FAD5B-D9CB-469F-A165-{:012}", n); }

// A session whose viewer browses one shared folder of this PC's disk.
struct MediaSession : testing::Test, fake::Rig {
  MediaSession() {
    settings.hello.mediaVersion = 1;
    services.files = make_windows_file_services();
    preferences.allowFileRead = true;
    preferences.sharedFolder = folder.path();
    folder.write(L"a.bin", std::string(1000, 'a'));
  }

  // The library is built once the session has reported its permissions.
  void start() {
    connect();
    pass();
  }
  Link& media() { return link(ChannelKind::media); }
  FileIntake& intake() { return session->screenControl().neighbours().permissions.intake(); }
  void ask(int n) {
    deliver(Json{{"id", request_id(n)}, {"path", ""}, {"page", 0}}.dump(), media());
  }
  void deliver(const std::string& text, Link& to) { to.events.received(bytes_of(text)); }
  // The library answers on its own thread.
  void awaitQueued(std::size_t packets) {
    for (const TimePoint end = monotonic_now() + 30s;
         intake().mediaQueue().size() < packets && monotonic_now() < end; Sleep(5)) {
      tasks->runDue();
    }
    ASSERT_THAT(intake().mediaQueue(), SizeIs(packets));
  }
  void awaitSent(std::size_t packets) {
    for (const TimePoint end = monotonic_now() + 30s;
         media().sent.size() < packets && monotonic_now() < end; Sleep(5)) {
      tasks->runDue();
    }
    ASSERT_THAT(media().sent, SizeIs(packets));
  }
  std::vector<std::string> sentIDs() {
    std::vector<std::string> ids;
    for (const Json& packet : media().sent) ids.push_back(packet.at("id"));
    return ids;
  }

  testing_files::TestFolder folder;
};

TEST_F(MediaSession, FourRequestsAreInFlightAndTheRestAreRefusedOrDropped) {
  start();
  media().buffered = kFullMediaBuffer;
  for (int n = 1; n <= 4; ++n) ask(n);
  awaitQueued(4);
  ask(4);
  ask(5);
  deliver(std::string(8193, ' '), media());
  deliver(R"({"id":"not an id","path":"","page":0})", media());
  ASSERT_THAT(intake().mediaQueue(), SizeIs(5));

  media().buffered = 0;
  media().events.bufferedAmountChanged();
  EXPECT_THAT(sentIDs(), ElementsAre(request_id(1), request_id(2), request_id(3), request_id(4),
                                     request_id(5)));
  EXPECT_EQ(media().sent.back(),
            (Json{{"id", request_id(5)}, {"finished", true}, {"error", kTooManyRequests}}));
  EXPECT_TRUE(media().sent.front().contains("capabilities"));
  EXPECT_TRUE(intake().mediaRequestsInFlight().empty());

  // Sent requests leave room for new ones.
  ask(6);
  awaitSent(6);
  EXPECT_EQ(sentIDs().back(), request_id(6));
  EXPECT_TRUE(media().sent.back().contains("entries"));
}

TEST_F(MediaSession, WithoutALibraryEveryRequestIsRefused) {
  preferences.allowFileRead = false;
  start();
  ask(1);
  EXPECT_EQ(media().sent.back(),
            (Json{{"id", request_id(1)}, {"finished", true}, {"error", kNoLibrary}}));
}

TEST_F(MediaSession, AViewerThatStopsReadingLosesTheLibraryAndTheChannelAfterTenSeconds) {
  start();
  media().buffered = kFullMediaBuffer;
  ask(1);
  awaitQueued(1);
  // A pause of the screen sends nothing, and does not count.
  session->screenControl().setScreenPaused(true);
  pass(30s);
  session->screenControl().setScreenPaused(false);
  pass(9900ms);
  EXPECT_TRUE(intake().isAvailable(ChannelKind::media));
  EXPECT_EQ(media().current, State::open);

  link().take("windowsPermissions");
  pass(200ms);
  EXPECT_FALSE(intake().isAvailable(ChannelKind::media));
  EXPECT_EQ(media().current, State::closed);
  // The report goes out again because the library is gone.
  EXPECT_THAT(link().take("windowsPermissions"), SizeIs(1));
}

TEST_F(MediaSession, AReaderThatKeepsTakingPacketsIsNotStalled) {
  start();
  for (int n = 1; n <= 3; ++n) {
    ask(n);
    awaitSent(n);
    pass(6s);
  }
  EXPECT_TRUE(intake().isAvailable(ChannelKind::media));
  EXPECT_THAT(sentIDs(), SizeIs(3));
}

TEST_F(MediaSession, AFileChannelWhoseViewerStopsReadingClosesAfterTenSeconds) {
  // Without a file right every message is answered with a failure, which waits here.
  start();
  fake::Link& files = link(ChannelKind::files);
  files.buffered = 65'536;
  deliver(R"({"resume":{"_0":"x"}})", files);
  pass(10s);
  EXPECT_EQ(files.current, State::open);
  files.buffered = 1;
  files.events.bufferedAmountChanged();
  pass(9900ms);
  EXPECT_EQ(files.current, State::open) << "a sent message is progress";
  EXPECT_THAT(files.sent, SizeIs(1));
  // Sent, but never taken by the viewer.
  pass(200ms);
  EXPECT_EQ(files.current, State::closed);
  EXPECT_FALSE(intake().isAvailable(ChannelKind::files));
}

TEST_F(MediaSession, AFileMessageWhileWindowsShowsAnotherDesktopIsDroppedUnanswered) {
  settings.protectedPause = true;
  start();
  fake::Link& files = link(ChannelKind::files);
  system.ownDesktop = false;
  deliver(R"({"resume":{}})", files);
  pass();
  system.ownDesktop = true;
  deliver(R"({"resume":{}})", files);
  for (const TimePoint end = monotonic_now() + 30s; files.sent.empty() && monotonic_now() < end;
       Sleep(5)) {
    tasks->runDue();
  }
  ASSERT_THAT(files.sent, SizeIs(1));
  // Time for a reply to the first message, had it been taken in.
  for (int round = 0; round < 40; ++round, Sleep(5)) tasks->runDue();
  EXPECT_THAT(files.sent, SizeIs(1));
  EXPECT_TRUE(intake().fileQueue().empty());
}

TEST_F(MediaSession, RefusalsStopShortOfTheBoundOfReplies) {
  preferences.allowFileRead = false;
  start();
  media().buffered = kFullMediaBuffer;
  for (int n = 1; n <= 300; ++n) ask(n);
  EXPECT_THAT(intake().mediaQueue(), SizeIs(256));
  EXPECT_TRUE(intake().isAvailable(ChannelKind::media));

  for (const std::size_t queued : {2'093'056, 2'093'057}) {
    const std::uint64_t generation = intake().replaceMediaLibrary();
    intake().mediaRequestsInFlight() = {"reply"};
    intake().queueMediaChunks(generation, "reply", {Bytes(queued)});
    EXPECT_EQ(intake().queueMediaRefusal(request_id(1), Bytes(10)), queued == 2'093'056);
  }
  EXPECT_TRUE(intake().isAvailable(ChannelKind::media));
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// A session whose viewer reads and writes this PC's clipboard.
struct ClipboardSession : testing::Test, fake::Rig {
  ClipboardSession() {
    settings.hello.interactionVersion = 1;
    services.files = make_windows_file_services();
    preferences.allowClipboard = true;
    connect();
    pass();
  }

  fake::Link& clipboard() { return link(ChannelKind::clipboard); }
  // Every message for the request, once its result has come.
  std::vector<Json> ask(const std::string& kind, Json fields) {
    const std::string id = fields.at("_0");
    clipboard().sent.clear();
    deliver(Json{{kind, fields}}.dump(), ChannelKind::clipboard);
    for (const TimePoint end = monotonic_now() + 30s;
         monotonic_now() < end &&
         (clipboard().sent.empty() ||
          clipboard().sent.back().value(Json::json_pointer("/windowsClipboardResult/_0/id"), "") !=
              id);
         Sleep(5)) {
      tasks->runDue();
    }
    return clipboard().sent;
  }
  static Json result(const std::string& id, const char* status) {
    return {{"windowsClipboardResult", {{"_0", {{"id", id}, {"status", status}}}}}};
  }
};

TEST_F(ClipboardSession, TextGoesBothWaysAndAReadSendsItsTextFirst) {
  const std::string text = "한국어 \xF0\x9F\x98\x80";
  EXPECT_THAT(ask("clipboardText", {{"_0", request_id(1)}, {"_1", text}}),
              ElementsAre(result(request_id(1), "ok")));
  const std::string lower = "0f8fad5b-d9cb-469f-a165-000000000002";
  EXPECT_THAT(
      ask("clipboardRequest", {{"_0", lower}}),
      ElementsAre(Json{{"clipboardText", {{"_0", lower}, {"_1", text}}}}, result(lower, "ok")));
}

TEST_F(ClipboardSession, AMalformedRequestGetsNoAnswerAndAPausedScreenIsDeniedAtOnce) {
  for (const Json& bad :
       {Json{{"clipboardRequest", {{"_0", request_id(1).substr(1)}}}},
        Json{{"clipboardRequest", {{"_0", "0F8FAD5B+D9CB-469F-A165-000000000001"}}}},
        Json{{"clipboardText", {{"_0", request_id(1)}}}},
        Json{{"clipboardRequest", {{"_0", 5}}}}}) {
    deliver(bad.dump(), ChannelKind::clipboard);
  }
  pass();
  EXPECT_TRUE(clipboard().sent.empty());
  EXPECT_TRUE(ends.empty());

  session->screenControl().setScreenPaused(true);
  deliver(Json{{"clipboardRequest", {{"_0", request_id(3)}}}}.dump(), ChannelKind::clipboard);
  EXPECT_THAT(clipboard().sent, ElementsAre(result(request_id(3), "denied")));
  session->screenControl().setScreenPaused(false);

  preferences.allowClipboard = false;
  pass();
  EXPECT_THAT(ask("clipboardText", {{"_0", request_id(4)}, {"_1", "x"}}),
              ElementsAre(result(request_id(4), "denied")));
}

}  // namespace
}  // namespace pelmar
