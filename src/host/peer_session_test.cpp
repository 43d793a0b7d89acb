/*
 * Runs whole sessions over a fake connection, screen, system clock and task queue, and checks what
 * the viewer is sent and why a session ends. A test usually changes the settings or the fakes,
 * calls connect, moves time with pass, and then reads the ends, a link's messages or the calls
 * that the screen recorded. Settings have to be changed before connect, because the features are
 * negotiated when the session is built. Many time limits are tested from both sides, with one pass
 * just short of the limit and another that reaches it.
 */
#include <gmock/gmock.h>

#include <thread>

#include "base/error.h"
#include "base/testing.h"
#include "host/testing.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using fake::kSessionID;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using State = DataLink::State;

struct Session : testing::Test, fake::Rig {
  ScreenControl& screenControl() { return session->screenControl(); }
  ChannelSet& channels() { return screenControl().neighbours().channels; }
  const ScreenState& screenState() { return session->view().screen; }
  void setActive(bool active) {
    // The sequence grows with each call, so that no message looks older than the one before it.
    control("viewerActivity",
            {{"sessionID", kSessionID}, {"sequence", ++sequence}, {"active", active}});
  }
};

TEST(SessionEnds, EachOffenceEndsItOnceWithItsReason) {
  const auto text = [](std::string message, ChannelKind kind = ChannelKind::control) {
    return [=](fake::Rig& rig) { rig.deliver(message, kind); };
  };
  // The same 16,385 spaces give two reasons: on the pointer channel they exceed its limit of
  // 16,384, while on the clipboard channel they are below 100,000 and fail only in the parser. The
  // pointer channel counts as a control channel when it closes.
  const std::pair<std::function<void(fake::Rig&)>, const char*> cases[] = {
      {text(std::string(16'385, ' '), ChannelKind::pointer), "Invalid control packet size"},
      {text(std::string(16'385, ' '), ChannelKind::clipboard), "Invalid control packet"},
      {text(std::string(25, '[') + std::string(25, ']')), "Invalid control packet"},
      {text(R"({"input":{}})"), "Invalid control packet"},
      {text(R"({"input":{"_0":{"kind":"scroll"}}})"), "Invalid control packet"},
      {text("x", ChannelKind::reliableVideo), "Unexpected inbound HEVC data"},
      {[](fake::Rig& rig) { rig.link(ChannelKind::pointer).become(State::closed); },
       "Control channel closed"},
  };
  for (const auto& [offend, reason] : cases) {
    fake::Rig rig;
    rig.connect();
    offend(rig);
    // A second offence, which must not add a second reason to the list.
    rig.link().become(State::closed);
    EXPECT_THAT(rig.ends, ElementsAre(reason));
  }
}

TEST(SessionEnds, ReasonsAreTracedByTheFirstRuleThatFits) {
  // "GPU" occurs in this text and in the next, yet the codes differ, so the order in which the
  // rules are tried matters.
  EXPECT_EQ(end_reason_code("GPU encoder stopped producing frames"), 8);
  EXPECT_EQ(end_reason_code("GPU audio"), 12);
  EXPECT_EQ(end_reason_code("Invalid control packet size"), 15);
  EXPECT_EQ(end_reason_code("Direct connection attempts exhausted"), 0);
}

TEST_F(Session, AnErrorWhileTheStreamStartsEndsTheSessionAndNotTheProcess) {
  struct Broken : fake::Screen {
    // The exception is thrown while connect is running. It has to arrive as the session's end,
    // with its own text as the reason, and not leave connect.
    void startStream() override { throw std::runtime_error("No capture"); }
  };
  services.screen = std::make_unique<Broken>();
  connect();
  EXPECT_THAT(ends, ElementsAre("No capture"));
}

TEST_F(Session, AControlQueueThatDoesNotDrainEndsItButAnInterruptionDoesNotCount) {
  connect();
  // One byte above 65,536, so that the message queued next has to wait.
  link().buffered = 65'537;
  channels().sendControl("note", 1);
  pass(7s);
  session->connectionDown();
  system.advance(30s);
  session->connectionUp();
  // The stalled time so far is 7 s before the interruption and 0.999 s after it. The 30 s in
  // between are not counted, so one more millisecond completes the eight seconds.
  pass(999ms);
  EXPECT_THAT(ends, IsEmpty());
  pass(1ms);
  EXPECT_THAT(ends, ElementsAre("Control channel stalled"));
}

TEST_F(Session, TheControlQueueIsBoundedAndTheClipboardJustDrops) {
  connect();
  link().buffered = link(ChannelKind::clipboard).buffered = 300'000;
  channels().send(ChannelKind::clipboard, 1);
  // Notes 0 to 127 fill the queue with 128 entries, and the next one ends the session. The
  // clipboard message sent before them finds its channel just as full and is dropped without
  // ending anything.
  for (int count = 0; count < 128; ++count) channels().sendControl("note", count);
  EXPECT_THAT(ends, IsEmpty());
  channels().sendControl("note", 128);
  EXPECT_THAT(ends, ElementsAre("Control channel stalled"));
}

TEST_F(Session, TheViewersEndWaitsForUnsentDataButNotForEver) {
  connect();
  // A single unsent byte on the files channel is enough to hold back the end.
  link(ChannelKind::files).buffered = 1;
  // An endSession that does not carry this session's ID has no effect. The right one is confirmed
  // with sessionEnded at once, while the end itself comes between 1.5 s and 1.6 s later.
  control("endSession", 7);
  EXPECT_TRUE(session->life().ready());
  control("endSession", kSessionID);
  EXPECT_THAT(link().take("sessionEnded"), ElementsAre(kSessionID));
  pass(1500ms);
  EXPECT_THAT(ends, IsEmpty());
  pass(100ms);
  EXPECT_THAT(ends, ElementsAre("The iPhone ended sharing."));
}

TEST_F(Session, ADroppedConnectionGetsOneRestartAndEightSeconds) {
  connect();
  session->connectionDown();
  // By 8.9 s the restart has been offered once and not repeated, although the connection is still
  // down. The next pass ends the session.
  pass(8900ms);
  EXPECT_EQ(connection.restarts, 1);
  EXPECT_EQ(session->statusDocument().at("state"), "recovering");
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("Windows connection ended"));
}

TEST_F(Session, AViewerInTheBackgroundIsWaitedForLonger) {
  connect();
  setActive(false);
  EXPECT_TRUE(screenState().paused);
  setActive(true);
  EXPECT_FALSE(screenState().paused);
  // The viewer is in the background before the connection drops, so checkLimits returns before it
  // reaches the restart. That is why restarts stays at 0 for the whole 134.9 s.
  setActive(false);
  session->connectionDown();
  pass(134'900ms);
  EXPECT_EQ(connection.restarts, 0);
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("Viewer background grace ended"));
}

TEST_F(Session, AFileViewerLivesByItsHeartbeat) {
  settings.hello.filesOnly = true;
  connect();
  // Nearly uses up the wait for the first heartbeat. The 14.9 s after the heartbeats below would
  // then be far too long if they had not started the wait afresh.
  pass(14s);
  EXPECT_THAT(link().take("ready"), IsEmpty());
  EXPECT_THAT(link().take("windowsPermissions"), SizeIs(1));
  EXPECT_EQ(link().take("fileStatus").back().at("channelReady"), true);

  control("fileHeartbeat", kSessionID);
  // The second heartbeat comes at the same instant and brings no second set of answers, as the
  // sizes of 1 show.
  control("fileHeartbeat", kSessionID);
  EXPECT_THAT(link().take("windowsPermissions"), SizeIs(1));
  EXPECT_THAT(link().take("fileStatus"), SizeIs(1));
  pass(14'900ms);
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("File viewer presence expired"));
}

TEST_F(Session, AFileViewerIsNotTimedBeforeItIsReady) {
  screen.prepareFailure =
      std::make_exception_ptr(WindowsOperationError(DXGI_ERROR_DEVICE_HUNG, "Open"));
  // Sets the session up by hand and not through connect, so that the channels exist but stay
  // closed and ready is not announced yet.
  tasks = std::make_shared<fake::Tasks>(*services.system);
  session.emplace(settings, services, connection, tasks);
  screenControl().prepare();
  session->openChannels();
  // Longer than the whole presence limit. It must not count, because checkLimits looks at presence
  // only after ready was announced.
  system.advance(20s);
  session->connectionUp();
  pass(1s);
  EXPECT_THAT(ends, IsEmpty());

  // Opening the links lets the session announce itself ready, and from here the wait for a
  // heartbeat runs.
  for (const auto& [kind, opened] : connection.links) opened->become(State::open);
  pass(14'900ms);
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("File viewer presence expired"));
}

TEST_F(Session, TheWaitForAHeartbeatBeginsWhenTheScreenStops) {
  connect();
  // A running screen needs no heartbeat, so this minute must not shorten the wait that starts with
  // the stop.
  pass(60s);
  screenControl().stopScreenStep();
  pass(14'900ms);
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("File viewer presence expired"));
}

// What is left is a file session: without its channel nothing is stopped, and a screen that had
// stopped already is not stopped again, so that the viewer learns why it did.
TEST_F(Session, TheHostsStopNeedsTheFilesChannelAndKeepsTheNoticeOfAnEarlierStop) {
  {
    // With file transfer at version 0 and only media on offer, stopping the screen would leave no
    // file session behind. The request is answered with a text and the screen is not touched.
    fake::Rig mediaOnly;
    mediaOnly.settings.hello.fileTransferVersion = 0;
    mediaOnly.settings.hello.mediaVersion = 1;
    mediaOnly.connect();
    EXPECT_EQ(mediaOnly.session->screenControl().stopScreenStep(), kSessionChangedText);
    EXPECT_THAT(mediaOnly.screen.stops, IsEmpty());
  }
  connect();
  EXPECT_EQ(screenControl().stopScreenStep(), "화면·소리 전송을 중단했어요. 파일 연결은 유지돼요.");
  EXPECT_THAT(screen.stops, ElementsAre(std::pair(true, false)));
  // Stands for a screen that has already stopped by itself. The second request has to return this
  // text and leave the count of stops at one.
  screen.state.notice = "화면 전송을 유지하지 못했어요. 파일 연결은 유지돼요.";
  EXPECT_EQ(screenControl().stopScreenStep(), screen.state.notice);
  EXPECT_THAT(screen.stops, SizeIs(1));
}

TEST_F(Session, APauseBeforeTheLastHeartbeatBuysAFileViewerNoTime) {
  settings.hello.filesOnly = true;
  connect();
  setActive(false);
  // This pause lies before the heartbeat and must add nothing. The 10 s of pause after the
  // heartbeat are not counted, so with the heartbeat at 100 s and the return at 110 s the end
  // comes at about 125 s.
  pass(100s);
  control("fileHeartbeat", kSessionID);
  pass(10s);
  setActive(true);
  pass(14'900ms);
  EXPECT_THAT(ends, IsEmpty());
  pass();
  EXPECT_THAT(ends, ElementsAre("File viewer presence expired"));
}

TEST_F(Session, AWithheldScreenFreezesSupervisionAndComesBackWithCurrentRights) {
  settings.protectedPause = true;
  connect();
  system.ownDesktop = false;
  // Throws away the statuses sent so far, so that the one found below can only come from
  // withholding the screen.
  link().take("fileStatus");
  pass();
  ASSERT_TRUE(screenControl().withholdScreen());
  const auto statuses = link().take("fileStatus");
  ASSERT_THAT(statuses, SizeIs(1));
  EXPECT_EQ(statuses[0].at("windowsProtectedDesktopPaused"), true);

  session->connectionDown();
  // Without a withheld screen, 20 s of interruption would have ended the session. The pass returns
  // early here, so no deadline is looked at.
  pass(20s);
  session->connectionUp();
  EXPECT_TRUE(screenState().paused);
  // Refused while another desktop is still in front. After that it works once, and a further call
  // finds nothing to resume.
  EXPECT_FALSE(screenControl().resumeScreen());
  system.ownDesktop = true;
  // Changed while the screen is withheld, so the rights sent on resuming show whether the
  // preferences were read again.
  preferences.allowControl = false;
  EXPECT_TRUE(screenControl().resumeScreen());
  EXPECT_EQ(link().take("windowsPermissions").back().at("capabilities").at("control"), false);
  EXPECT_FALSE(screenState().paused);
  EXPECT_FALSE(screenControl().resumeScreen());
}

TEST_F(Session, AReconfiguredStreamMovesInputToItsEpochAndForgetsOldFailures) {
  connect();
  const std::string before = screenState().epoch;
  // This failure is still waiting when the stream is reset. It belongs to the old stream, so the
  // pass below must not hand it to the screen.
  screenControl().screenFailed("stale");
  screenControl().resetStream();
  // The request names the old epoch and an ID that is not valid. The answer repeats the epoch as
  // requestEpoch, leaves the ID out, and describes its geometry with the new epoch.
  screenControl().sendDisplayConfiguration({{"epoch", before}, {"requestID", "no id"}}, "matched",
                                           0);
  pass();
  EXPECT_THAT(screen.failures, IsEmpty());

  const Json answer = link().take("windowsDisplayConfiguration").at(0);
  EXPECT_EQ(answer.at("ready").at("geometry").at("epoch"), screenState().epoch);
  EXPECT_EQ(answer.at("requestEpoch"), before);
  EXPECT_FALSE(answer.contains("requestID"));
  // A scroll aimed at the old epoch produces no input, while the same scroll without that epoch
  // produces one event.
  EXPECT_THAT(input({{"kind", "scroll"}, {"deltaY", 1}, {"epoch", before}}), IsEmpty());
  EXPECT_THAT(input({{"kind", "scroll"}, {"deltaY", 1}}), SizeIs(1));
  EXPECT_FAILS(screenControl().sendDisplayConfiguration({{"epoch", before}}, "matched", 0),
               "Gamepad configuration epoch could not be renewed");
}

TEST(SessionStart, OnlyADataChannelSessionWithModesOnItsOwnDesktopOutlivesALostGpu) {
  const auto failed_call = [](HRESULT code) {
    return std::make_exception_ptr(WindowsOperationError(code, "Open"));
  };
  const auto other = std::make_exception_ptr(std::runtime_error("Open failed"));
  // The defaults describe a session that survives, so each row states only what departs from them.
  // A plain error survives only if the screen itself reports the device as lost.
  struct Case {
    std::exception_ptr failure;
    bool deviceLost = false;
    int modes = 1;
    VideoMode video = VideoMode::brimWebRTC;
    bool ownDesktop = true;
    bool survives = true;
  };
  const Case cases[] = {
      {.failure = failed_call(DXGI_ERROR_DEVICE_HUNG)},
      {.failure = failed_call(DXGI_ERROR_DEVICE_REMOVED), .video = VideoMode::realtimeHEVC},
      {.failure = failed_call(DXGI_ERROR_DEVICE_RESET)},
      {.failure = failed_call(DXGI_ERROR_DRIVER_INTERNAL_ERROR)},
      {.failure = std::make_exception_ptr(
           std::runtime_error("Desktop capture recovery GPU device reset"))},
      {.failure = other, .deviceLost = true},
      {.failure = other, .survives = false},
      {.failure = failed_call(E_FAIL), .survives = false},
      {.failure = failed_call(DXGI_ERROR_DEVICE_HUNG), .modes = 0, .survives = false},
      {.failure = failed_call(DXGI_ERROR_DEVICE_HUNG),
       .video = VideoMode::standard,
       .survives = false},
      {.failure = failed_call(DXGI_ERROR_DEVICE_HUNG), .ownDesktop = false, .survives = false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    fake::Rig rig;
    rig.settings.hello.sessionModesVersion = c.modes;
    rig.settings.hello.videoMode = c.video;
    rig.system.ownDesktop = c.ownDesktop;
    rig.screen.prepareFailure = c.failure;
    rig.screen.lost = c.deviceLost;
    // ignore_failure is false when connect throws, which is how a session that cannot go on
    // without its screen shows itself.
    ASSERT_EQ(ignore_failure([&] { rig.connect(); }), c.survives);
    if (!c.survives) {
      EXPECT_THAT(rig.screen.stops, IsEmpty());
      continue;
    }
    EXPECT_EQ(rig.screen.targetsKept, 1);
    // A survivor stops the screen once, keeps its targets and tells the viewer that only files are
    // left.
    EXPECT_THAT(rig.screen.stops, ElementsAre(std::pair(false, true)));
    EXPECT_FALSE(rig.session->view().screen.enabled);
    EXPECT_EQ(rig.link().take("fileStatus").back().at("filesOnly"), true);
  }
}

TEST(SessionStart, WaitsForADisplayOnlyWhenItKnowsThatThereIsNone) {
  // `missing` can answer yes, answer no or throw. A throw means that nothing is known, and then
  // the screen is prepared as usual, just as for a no.
  struct Case {
    std::function<bool()> missing;
    VideoMode video = VideoMode::brimWebRTC;
    bool ownDesktop = true;
    bool waits = false;
  };
  const Case cases[] = {
      {.missing = [] { return true; }, .waits = true},
      {.missing = [] { return false; }},
      {.missing = []() -> bool { throw std::runtime_error("Display paths unreadable"); }},
      {.missing = [] { return true; }, .video = VideoMode::standard},
      {.missing = [] { return true; }, .ownDesktop = false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    fake::Rig rig;
    rig.settings.hello.videoMode = c.video;
    rig.system.ownDesktop = c.ownDesktop;
    rig.screen.physicalDisplayMissing = c.missing;
    rig.connect();
    // Waiting and preparing exclude each other: in each row one of the two counters is 1 and the
    // other 0.
    EXPECT_EQ(rig.screen.startsWithoutDisplay, c.waits ? 1 : 0);
    EXPECT_EQ(rig.screen.preparations, c.waits ? 0 : 1);
    EXPECT_EQ(rig.session->view().screen.enabled, !c.waits);
  }
}

TEST(ScreenFailures, EndAModelessSessionAtOnceAndReachTheRecoveryOnlyOfALiveScreen) {
  fake::Rig modeless;
  modeless.settings.hello.sessionModesVersion = 0;
  modeless.connect();
  modeless.session->screenControl().screenFailed("Desktop capture stopped");
  EXPECT_THAT(modeless.ends, ElementsAre("Desktop capture stopped"));

  // Prepared but never connected, so the screen is not live when the failure arrives. The session
  // then ends with a general reason in place of the reported one.
  fake::Rig early;
  early.tasks = std::make_shared<fake::Tasks>(*early.services.system);
  early.session.emplace(early.settings, early.services, early.connection, early.tasks);
  early.session->screenControl().prepare();
  early.session->screenControl().screenFailed("Desktop capture stopped");
  early.tasks->runDue();
  EXPECT_THAT(early.ends, ElementsAre("Screen preparation failed"));

  using Setup = std::function<void(fake::Rig&)>;
  // The flag says whether the failure should reach the screen's recovery. Stopping or withholding
  // the screen before the report is handled must make the report void.
  const std::pair<Setup, bool> cases[] = {
      {[](fake::Rig&) {}, true},
      {[](fake::Rig& rig) { rig.session->screenControl().stopScreenStep(); }, false},
      {[](fake::Rig& rig) {
         rig.system.ownDesktop = false;
         EXPECT_TRUE(rig.session->screenControl().withholdScreen());
       },
       false},
  };
  for (const auto& [setup, handled] : cases) {
    fake::Rig rig;
    rig.settings.protectedPause = true;
    rig.connect();
    ScreenControl& control = rig.session->screenControl();
    // Reported before setup runs on purpose: the failure is still queued while the screen is
    // stopped or withheld, and is judged only in the pass after that.
    control.screenFailed("Desktop capture stopped");
    setup(rig);
    rig.pass();
    EXPECT_THAT(rig.screen.failures, SizeIs(handled ? 1 : 0));
    EXPECT_THAT(rig.ends, IsEmpty());
  }
}

// As an encoder's thread reports it: that thread is WebRTC's, and may outlast the session.
TEST(ScreenFailures, ReachTheSessionFromAnotherThreadOnlyThroughItsTasks) {
  fake::Rig rig;
  rig.settings.hello.sessionModesVersion = 0;
  rig.connect();
  const auto report = rig.session->screenControl().screenFailureReporter();
  // The join makes sure that the report has been made before the check. The session must still be
  // running then, because the reason takes effect only when the test's own thread runs the tasks.
  std::thread([&] { report("A hardware H.264 encoder is required."); }).join();
  EXPECT_THAT(rig.ends, IsEmpty());
  rig.tasks->runDue();
  EXPECT_THAT(rig.ends, ElementsAre("A hardware H.264 encoder is required."));

  const std::weak_ptr<fake::Tasks> tasks = rig.tasks;
  rig.session.reset();
  rig.tasks.reset();
  EXPECT_TRUE(tasks.expired()) << "the report keeps nothing of the session alive";
  // Called with the session and its queue both gone. The reporter outlives them and has to return
  // without reaching either.
  report("GPU encoder stopped producing frames");
}

TEST_F(Session, TheOriginalDisplayMustBeSeenTwice) {
  connect();
  screen.state.recoveryCapture = true;
  // One sighting of the original display within this time must not be enough to give up the
  // recovery capture.
  pass(500ms);
  EXPECT_THAT(screen.failures, IsEmpty());
  // A screen taken over in between starts the count again.
  screenControl().enableScreen();
  // If the earlier sighting still counted, the failure could come within these 200 ms. It comes
  // only in the longer wait below.
  pass(200ms);
  EXPECT_THAT(screen.failures, IsEmpty());
  pass(5s);
  EXPECT_THAT(screen.failures, ElementsAre("Desktop capture recovery original monitor returned"));
}

TEST(Capabilities, FollowWhatWasNegotiated) {
  using Change = std::function<void(ViewerHello&)>;
  // Null stands for a missing key.
  const std::pair<Change, const char*> cases[] = {
      {[](ViewerHello& hello) { hello = {.sessionID = kSessionID}; },
       R"({"displays":[{"id":1,"name":"Windows","width":1920,"height":1080}],"windowsVideoFrameRates":[60],
           "windowsDisplayFitVersion":0,"windowsChromaVersion":null,"windowsKeyboardVersion":1})"},
      {[](ViewerHello& hello) { hello.videoMode = VideoMode::realtimeHEVC; },
       R"({"windowsAutomaticVideoVersion":0,"windowsFixedVideoVersion":0,"windowsChromaVersion":null})"},
      {[](ViewerHello& hello) {
         hello.videoMode = VideoMode::realtimeHEVC, hello.realtimeHEVCSettingsVersion = 1;
       },
       R"({"windowsAutomaticVideoMaxBitrate":100000000,"windowsBitrateAutoOnlyVersion":0})"},
      {[](ViewerHello& hello) { hello.s2GeneralMode = true; },
       R"({"windowsAutomaticVideoMaxBitrate":20000000,"windowsS2Version":1,
           "windowsVideoBitrates":[3000000,5000000,10000000,15000000,20000000]})"},
      {[](ViewerHello&) {},
       R"({"windowsAutomaticVideoMaxBitrate":30000000,"windowsBitrateAutoOnlyVersion":1,"windowsPenVersion":null})"},
  };
  for (const auto& [change, text] : cases) {
    fake::Rig rig;
    // Set before the change is applied, so a row may override it. The first row replaces the whole
    // hello and so drops this version too.
    rig.settings.hello.automaticVideoSettingsVersion = 2;
    change(rig.settings.hello);
    rig.connect();
    const auto ready = rig.link().take("ready");
    ASSERT_THAT(ready, SizeIs(1));
    const Json expected = Json::parse(text);
    // Only the keys named in a row are compared. A key missing from the message reads as null, so
    // an expected null passes for a missing key as well.
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(ready[0].value(key, Json()), value) << key;
  }
}

TEST_F(Session, InitialVideoFollowsTheHello) {
  const auto video = [&] {
    const VideoConfiguration initial = negotiate_features(settings).initialVideo;
    return std::pair(initial.targetLongEdge, initial.targetBitrate);
  };
  settings.hello.videoFps = 30;
  settings.hello.initialVideoEdge = 3840;
  // At 30 frames a second and without the settings version, the requested edge is ignored and
  // reported as 0. With version 2 the edge of 3840 is taken and the bitrate doubles to 15,000,000.
  EXPECT_EQ(video(), std::pair(0, 7'500'000));
  settings.hello.automaticVideoSettingsVersion = 2;
  EXPECT_EQ(video(), std::pair(3840, 15'000'000));
  settings.hello.initialVideoEdge = 3000;
  settings.hello.s2GeneralMode = true;
  // In this mode the requested 3000 becomes 2560 and the bitrate falls to 10,000,000. Adding a
  // configuration version makes the negotiation throw.
  EXPECT_EQ(video(), std::pair(2560, 10'000'000));
  settings.hello.configurationVersion = 1;
  EXPECT_FAILS(video(), "Invalid S2 negotiation");
}

TEST_F(Session, RequestsPassTheirGates) {
  screen.state.automaticVideo = true;
  connect();
  // Of these four messages only the windowsConfigure in the last one reaches the screen.
  // displayFit is passed on neither from the pointer channel nor beside another request.
  control("displayFit", 1, ChannelKind::pointer);
  control("windowsS2Control", 1);
  deliver(R"({"windowsComparison":3})");
  deliver(R"({"displayFit":{"_0":1},"windowsConfigure":{"_0":1}})");
  EXPECT_THAT(screen.requests, ElementsAre(ScreenRequest::configure));

  // The two periods lie on either side of the lower bound: 3,999 microseconds are dropped and
  // 4,000 arrive as 4 ms.
  for (const int period : {3999, 4000})
    control("windowsAutomaticFeedback", stamped({{"periodUS", period}}));
  EXPECT_THAT(screen.feedback, ElementsAre(testing::Field(&AutomaticFeedback::period, 4ms)));
  // A comparison run holds the automatic quality still, a persistent one too (it has no start).
  screen.state.comparisonActive = true;
  control("windowsAutomaticFeedback", stamped({{"periodUS", 5000}}));
  EXPECT_THAT(screen.feedback, SizeIs(1));

  // Sends probes at 0, 50, 100 and 150 ms. Two samples come back, so a probe that follows the last
  // answered one too closely is skipped without ending the session.
  for (int probe = 0; probe < 4; ++probe, system.advance(50ms))
    control("inputClockProbe", stamped({{"requestID", kSessionID}}));
  EXPECT_THAT(link().take("inputClockSample"), SizeIs(2));
  EXPECT_THAT(ends, IsEmpty());
}

TEST_F(Session, ThePointerIsReportedWhenItChangesAndTwiceASecond) {
  system.cursorState = CursorState{.position = {960, 270}, .showing = true};
  connect();
  fake::Link& pointer = link(ChannelKind::pointer);
  pass(1s);
  auto reports = pointer.take("hostPointer");
  ASSERT_THAT(reports, SizeIs(2));
  // On a display of 1920 by 1080, 960 / 1920 is 0.5 and 270 / 1080 is 0.25.
  EXPECT_EQ(reports[1].at("point"), Json({{"x", 0.5}, {"y", 0.25}}));
  EXPECT_TRUE(reports[1].contains("cursor"));

  // The last column is 1919, so this position lies just outside the display and is reported as a
  // null point.
  system.cursorState->position.x = 1920;
  // Unsent data holds the reports back for a second. They do not pile up: one report follows, and
  // its sequence is 3, so those held back used no numbers.
  pointer.buffered = 1;
  pass(1s);
  pointer.buffered = 0;
  pass();
  reports = pointer.take("hostPointer");
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_EQ(reports[0].at("sequence"), 3);
  EXPECT_TRUE(reports[0].at("point").is_null());
  EXPECT_FALSE(reports[0].contains("systemCursorVisible"));
}

TEST_F(Session, OnlyTheNewestTextFocusQueryIsAnswered) {
  services.textFocusProbe = [](const TextFocusQuery& query) {
    // The answer depends on the x asked about, so the anchor shows which click it belongs to: an x
    // of 1 can only come from the second. The 540 is half of 1080 and gives 0.5.
    return TextFocusSnapshot{true, true, true, query.x + 1.0, 540, true};
  };
  connect();
  for (const int x : {0, 1}) {
    input({{"kind", "leftClick"},
           {"point", {{"x", x}, {"y", 0}}},
           {"acceptsTextFocusHints", true},
           {"acceptsTextFocusRegions", true}});
  }
  std::vector<Json> hints;
  // The probe is not driven by the fake clock, so the loop polls in real time, every 10 ms and for
  // at most a minute, running the tasks that bring the answer back.
  for (const TimePoint end = monotonic_now() + 60s; hints.empty() && monotonic_now() < end;
       Sleep(10)) {
    tasks->runDue();
    hints = link().take("focusedTextInput");
  }
  EXPECT_THAT(hints, ElementsAre(true));
  EXPECT_THAT(link().take("focusedTextRegion"), ElementsAre(Json{{"epoch", screenState().epoch},
                                                                 {"displayID", 77},
                                                                 {"anchor", {{"x", 1}, {"y", 0.5}}},
                                                                 {"hasCaretBounds", true}}));
}

TEST_F(Session, OutputPastItsBoundSwitchesTheServiceOff) {
  connect();
  FileIntake& intake = screenControl().neighbours().permissions.intake();
  const auto replaced = intake.replaceFileWorker();
  const auto files = intake.replaceFileWorker();
  // Comes from a worker that has been replaced and must not count. If it did, the entries below
  // would already exceed the bound.
  intake.queueFileEntries(replaced, {1});
  // Each text of 16,382 characters takes 16,384 bytes with its quotes, and 32 of them make exactly
  // 524,288. That still fits; the next entry, however small, switches the files service off.
  intake.queueFileEntries(files, std::vector<Json>(32, std::string(16'382, 'x')));
  EXPECT_TRUE(intake.isAvailable(ChannelKind::files));
  intake.queueFileEntries(files, {1});
  EXPECT_FALSE(intake.isAvailable(ChannelKind::files));

  const auto media = intake.replaceMediaLibrary();
  intake.mediaRequestsInFlight() = {"a", "b"};
  // Nobody has asked for this ID, so its chunk is not queued and takes up no room.
  intake.queueMediaChunks(media, "unasked", {Bytes(1)});
  // The chunks add up to 2,097,152 bytes, which just fits. One more byte for "b" switches media
  // off, and the two chunks already queued stay.
  intake.queueMediaChunks(media, "a", {Bytes(2'097'151), Bytes(1)});
  EXPECT_TRUE(intake.isAvailable(ChannelKind::media));
  intake.queueMediaChunks(media, "b", {Bytes(1)});
  EXPECT_FALSE(intake.isAvailable(ChannelKind::media));
  EXPECT_THAT(intake.mediaQueue(), SizeIs(2));
}

TEST_F(Session, OneOrderedMicrophoneChannelIsTakenWhileAllowed) {
  struct Sound : SoundSource {
    struct Handler : MicrophoneHandler {
      void receive(ByteSpan) override {}
      // Gives the right back as its answer, so a channel is dropped on the first tick after the
      // microphone is no longer allowed.
      bool tick(bool allowed) override { return allowed; }
      void stop() override {}
    };
    std::unique_ptr<MicrophoneHandler> serveMicrophone(DataLink& link) override {
      served.push_back(&link);
      return std::make_unique<Handler>();
    }
    std::vector<DataLink*> served;
  };
  // The services own the object; this pointer only lets the test look at what was served.
  auto* sound = new Sound;
  services.sound.reset(sound);
  settings.microphoneEligible = true;
  connect();
  const auto taken = [&](std::string_view label, bool ordered = true) {
    auto link = std::make_unique<fake::Link>();
    link->name = label;
    link->isOrdered = ordered;
    const auto before = sound->served.size();
    session->viewerOpenedChannel(std::move(link));
    // A handler is asked for only once a link has passed all checks in offer, so a longer list
    // means that the link was taken.
    return sound->served.size() > before;
  };
  EXPECT_FALSE(taken("other"));
  EXPECT_FALSE(taken(kMicrophoneLabel, false));
  ASSERT_TRUE(taken(kMicrophoneLabel));
  EXPECT_FALSE(taken(kMicrophoneLabel));
  // A finished link gives up its place at once: the next one is taken without a pass in between.
  sound->served.back()->close();
  EXPECT_TRUE(taken(kMicrophoneLabel));
  preferences.allowAudio = false;
  // Gives the session time to read the changed preference. From then on even a well-formed channel
  // is refused.
  pass(200ms);
  EXPECT_FALSE(taken(kMicrophoneLabel));
}

}  // namespace
}  // namespace pelmar
