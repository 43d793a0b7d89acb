#include <gmock/gmock.h>

#include "base/encoding.h"
#include "host/testing.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Records = fake::System::Records;

const Json kOrigin = {{"x", 0}, {"y", 0}};
constexpr const char* kToOrigin = "mouse c001 0 0 0";

Json at_origin(const char* kind) { return {{"kind", kind}, {"point", kOrigin}}; }
Json key(const char* kind, int code) { return {{"kind", kind}, {"windowsKeyCode", code}}; }
Json with(Json members, const Json& more) { return members.update(more), members; }

struct Input : testing::Test, fake::Rig {
  Json aged(Json members, std::int64_t ageMs) {
    return with(members, {{"createdAtMS", system.unixMilliseconds() - ageMs}});
  }
};

TEST_F(Input, MessagesBecomeTheStatedRecordsOrNothing) {
  settings.hello.keyboardExtensionVersion = 1;
  connect();
  const std::pair<const char*, Records> cases[] = {
      {R"({"kind":"mouseMove","point":{"x":1,"y":0.5}})", {"mouse c001 65535 32767 0"}},
      {R"({"kind":"mouseMove","point":{"x":1.0000001,"y":0}})", {}},
      {R"({"kind":"mouseMove"})", {}},
      {R"({"kind":"leftClick","point":{"x":0,"y":0},"clickCount":2})",
       {kToOrigin, "mouse 2 0 0 0", "mouse 4 0 0 0"}},
      {R"({"kind":"leftClick","point":{"x":0,"y":0},"clickCount":3})", {}},
      {R"({"kind":"leftClick","point":{"x":0,"y":0},"relativeMouse":false})", {}},
      {R"({"kind":"rightClick","point":{"x":0,"y":0}})", {kToOrigin, "mouse 18 0 0 0"}},
      {R"({"kind":"mouseDown","point":{"x":0,"y":0},"clickCount":3,"relativeMouse":true})",
       {"mouse 2 0 0 0"}},
      {R"({"kind":"mouseDown","point":{"x":0,"y":0},"mouseButton":3})", {}},
      {R"({"kind":"auxiliaryMouseDown","point":{"x":0,"y":0},"mouseButton":4})",
       {kToOrigin, "mouse 80 0 0 2"}},
      {R"({"kind":"auxiliaryMouseDown","point":{"x":0,"y":0},"mouseButton":2})", {}},
      {R"({"kind":"mouseDelta","deltaX":2.5,"deltaY":-2.5})", {"mouse 1 3 -3 0"}},
      {R"({"kind":"mouseDelta","deltaX":1001})", {}},
      {R"({"kind":"mouseDelta","deltaX":1,"text":"a"})", {}},
      {R"({"kind":"scroll","deltaY":40,"deltaX":-0.9})",
       {"mouse 800 0 0 120", "mouse 1000 0 0 -2"}},
      {R"({"kind":"keyDown","windowsKeyCode":162})", {"key a2 11 0"}},
      {R"({"kind":"keyDown","windowsKeyCode":163})", {"key a3 11 1"}},
      {R"({"kind":"keyDown","windowsKeyCode":44})", {}},
      {R"({"kind":"keyDown","windowsKeyCode":65,"keyCode":0})", {}},
      {R"({"kind":"keyDown","windowsKeyCode":13,"windowsKeypadEnter":true})", {"key d 11 1"}},
      {R"({"kind":"keyDown","windowsKeyCode":65,"windowsKeypadEnter":true})", {}},
      {R"({"kind":"keyDown","windowsKeyCode":17,"windowsScanCode":29,"windowsExtended":true})",
       {"key 0 1d 9"}},
      {R"({"kind":"keyDown","windowsKeyCode":17,"windowsScanCode":29})", {}},
      {R"({"kind":"keyUp","windowsKeyCode":65})", {}},
      {R"({"kind":"textInput","text":"😀"})",
       {"key 0 d83d 4", "key 0 d83d 6", "key 0 de00 4", "key 0 de00 6"}},
      {R"({"kind":"textInput","text":"a\u0000"})", {}},
      {R"({"kind":"inputSourceToggle"})", {"key 15 11 0", "key 15 11 2"}},
      {R"({"kind":"inputSourceToggle","modifiers":1})", {}},
      {R"({"kind":"scroll","deltaY":1,"epoch":"another"})", {}},
      {R"({"kind":"scroll","deltaY":1,"sequence":1})", {}},
      {R"({"kind":"mouseMove","point":{"x":0,"y":0},"windowsPen":{}})", {}},
  };
  for (const auto& [text, records] : cases) {
    EXPECT_EQ(input(Json::parse(text)), records) << text;
    input({{"kind", "releaseAll"}});
  }
  EXPECT_THAT(ends, IsEmpty());
}

TEST_F(Input, APointIsScaledToItsDisplayWithinTheVirtualDesktop) {
  system.bounds = {-1920, 0, 3840, 1080};
  connect();
  EXPECT_THAT(input(at_origin("mouseMove")), ElementsAre("mouse c001 32776 0 0"));
}

TEST_F(Input, APenTouchesRelativeToTheVirtualScreensCorner) {
  system.pens = true;
  // A monitor left of and above the primary one, which is the target.
  system.bounds = {-1280, -300, 3200, 1380};
  connect();
  const Json pen = {{"pressure", 0.5}, {"tiltX", -1}, {"tiltY", 0}, {"leaving", false}};
  const Json point = {{"x", 1}, {"y", 1}};
  EXPECT_THAT(input({{"kind", "mouseDown"}, {"point", point}, {"windowsPen", pen}}),
              ElementsAre("pen 10016 3199 1379 512"));
}

TEST_F(Input, AReliableClickOvertakesOlderFastMoves) {
  connect();
  const auto move = [&](int number) {
    return input(with(at_origin("mouseMove"), {{"sequence", number}}), ChannelKind::pointer).size();
  };
  EXPECT_EQ(move(10), 1u);
  EXPECT_EQ(input(with(at_origin("leftClick"), {{"sequence", 12}})).size(), 3u);
  EXPECT_EQ(move(11), 0u);
  EXPECT_EQ(move(13), 1u);
  EXPECT_THAT(input(with(at_origin("leftClick"), {{"sequence", 14}}), ChannelKind::pointer),
              IsEmpty());
}

TEST_F(Input, OnlyTheReleaseOfSomethingHeldMayComeLate) {
  connect();
  pass(10s);
  EXPECT_THAT(input(aged(key("keyDown", 'A'), 2001)), IsEmpty());
  EXPECT_THAT(input(aged(key("keyDown", 'A'), -251)), IsEmpty());
  EXPECT_THAT(input(aged(key("keyDown", 'A'), 2000)), ElementsAre("key 41 11 0"));
  EXPECT_THAT(input(aged(key("keyUp", 'A'), 5000)), ElementsAre("key 41 11 2"));
  EXPECT_THAT(input(aged(at_origin("mouseUp"), 5000)), IsEmpty());
  input(at_origin("mouseDown"));
  EXPECT_THAT(input(aged(at_origin("mouseUp"), 5000)), ElementsAre(kToOrigin, "mouse 4 0 0 0"));
}

TEST_F(Input, ARefusedReleaseStaysHeldAndBlocksInputUntilItSucceeds) {
  connect();
  input(key("keyDown", 'A'));
  input(key("keyDown", 'B'));
  system.refusals = 1;
  EXPECT_THAT(input({{"kind", "releaseAll"}}), ElementsAre("key 42 11 2"));
  EXPECT_THAT(input(key("keyDown", 'C')), IsEmpty());
  pass();
  EXPECT_THAT(system.take(), ElementsAre("key 41 11 2"));
  EXPECT_THAT(input(key("keyDown", 'C')), ElementsAre("key 43 11 0"));
  EXPECT_THAT(ends, IsEmpty());
}

TEST_F(Input, NothingTypedWhileTheDesktopWasUnreachableIsReplayed) {
  connect();
  input(key("keyDown", 'A'));
  system.ownDesktop = false;
  pass(1s);
  EXPECT_THAT(system.take(), ElementsAre("key 41 11 2"));
  system.ownDesktop = true;
  EXPECT_THAT(input(aged(key("keyDown", 'B'), 500)), IsEmpty());
  EXPECT_THAT(input(key("keyDown", 'B')), ElementsAre("key 42 11 0"));
}

TEST_F(Input, AResizedDisplayTakesNoClicksAndFailsTheScreen) {
  connect();
  input(at_origin("mouseDown"));
  system.monitor = RECT{0, 0, 1280, 720};
  ++system.changes;
  EXPECT_THAT(input(at_origin("rightClick")), ElementsAre("mouse 4 0 0 0"));
  pass(1400ms);
  EXPECT_THAT(screen.failures, IsEmpty());
  pass(300ms);
  EXPECT_THAT(screen.failures,
              ElementsAre("Desktop changed; reconnect to resume with the new display geometry"));
}

TEST_F(Input, AnotherMonitorUnderTheSameNameTakesNoClicks) {
  auto identity = DisplayIdentityCheck::same;
  screen.display.checkIdentity = [&] { return identity; };
  connect();
  identity = DisplayIdentityCheck::changed;
  system.advance(3s);
  EXPECT_THAT(input(at_origin("mouseMove")), IsEmpty());
  identity = DisplayIdentityCheck::same;
  system.advance(250ms);
  EXPECT_THAT(input(at_origin("mouseMove")), ElementsAre(kToOrigin));
}

TEST_F(Input, AMiddleDragTurnsRelativeWhenTheProgramHoldsTheCursor) {
  connect();
  const auto move = [&](double x) {
    return input({{"kind", "mouseMove"}, {"point", {{"x", x}, {"y", 0}}}});
  };
  system.cursorState = CursorState{.showing = true};
  input(with(at_origin("middleMouseDown"), {{"middleDragWidth", 4000}}));
  EXPECT_THAT(move(0.1), ElementsAre(testing::StartsWith("mouse c001")));
  EXPECT_THAT(move(0.2), ElementsAre(testing::StartsWith("mouse c001")));
  EXPECT_THAT(move(0.3), ElementsAre("mouse 1 400 0 0"));
  EXPECT_THAT(move(0.9), IsEmpty());
  EXPECT_THAT(input(at_origin("middleMouseUp")), ElementsAre("mouse 40 0 0 0"));
  EXPECT_THAT(move(0), ElementsAre(kToOrigin));
}

Json gamepad(const char* output, const Json& state = Json::object(),
             const Json& more = Json::object()) {
  std::vector<std::string> keys(16, "none");
  keys[0] = "space";
  keys[15] = "mouseLeft";
  const Json neutral = {{"buttons", 0}, {"lx", 0}, {"ly", 0}, {"rx", 0},
                        {"ry", 0},      {"lt", 0}, {"rt", 0}};
  const Json mapping = {{"keys", keys}, {"up", "w"}, {"down", "s"}, {"left", "a"}, {"right", "d"}};
  return {{"kind", "gamepad"},
          {"gamepad", with({{"version", 1},
                            {"output", output},
                            {"state", with(neutral, state)},
                            {"mapping", mapping}},
                           more)}};
}

TEST(InputGates, NothingIsInjectedUnlessTheViewerIsThereAndInControlOfAScreen) {
  using Situation = std::function<void(fake::Rig&)>;
  const auto afterConnecting = [](Situation change) {
    return [=](fake::Rig& rig) { rig.connect(), change(rig); };
  };
  const std::map<std::string, Situation> situations = {
      {"allowed", [](fake::Rig& rig) { rig.connect(); }},
      {"never allowed",
       [](fake::Rig& rig) { rig.preferences.allowControl = false, rig.connect(); }},
      {"files only", [](fake::Rig& rig) { rig.settings.hello.filesOnly = true, rig.connect(); }},
      {"withdrawn",
       afterConnecting([](fake::Rig& rig) { rig.preferences.allowControl = false, rig.pass(); })},
      {"screen stopped",
       afterConnecting([](fake::Rig& rig) { rig.session->screenControl().stopScreenStep(); })},
      {"withheld",
       afterConnecting([](fake::Rig& rig) { rig.session->screenControl().withholdScreen(); })},
      {"interrupted", afterConnecting([](fake::Rig& rig) { rig.session->connectionDown(); })},
      {"secure desktop", afterConnecting([](fake::Rig& rig) { rig.system.ownDesktop = false; })},
      {"leaving",
       afterConnecting([](fake::Rig& rig) { rig.control("endSession", fake::kSessionID); })},
      {"in the background", afterConnecting([](fake::Rig& rig) {
         rig.control("viewerActivity",
                     {{"sessionID", fake::kSessionID}, {"sequence", 1}, {"active", false}});
       })},
  };
  const Json messages[] = {at_origin("mouseMove"),
                           at_origin("leftClick"),
                           at_origin("middleMouseDown"),
                           key("keyDown", 'A'),
                           {{"kind", "mouseDelta"}, {"deltaX", 1}},
                           {{"kind", "scroll"}, {"deltaY", 1}},
                           {{"kind", "textInput"}, {"text", "a"}},
                           {{"kind", "inputSourceToggle"}},
                           gamepad("keyboard", {{"buttons", 1}})};
  for (const auto& [name, situation] : situations) {
    fake::Rig rig;
    rig.settings.protectedPause = true;
    situation(rig);
    for (const Json& message : messages)
      EXPECT_EQ(!rig.input(message).empty(), name == "allowed") << name << message;
    EXPECT_THAT(rig.ends, IsEmpty()) << name;
  }
}

TEST_F(Input, ASignedButtonIsBoundToKeySessionEpochOrderAndTime) {
  const KeyPair viewer = KeyPair::generate();
  settings.signedButtons = {viewer.publicKey, "host", fake::kSessionID, "challenge"};
  connect();
  pass(10s);
  const auto sealed = [&](const Json& members, const Json& changes = Json::object(),
                          const KeyPair* signer = nullptr) {
    const Json payload = stamped(members);
    const std::string body = with({{"sessionID", fake::kSessionID},
                                   {"recipient", "host"},
                                   {"nonce", "challenge"},
                                   {"sequence", sequence},
                                   {"kind", "windows-viewer-button/v1"},
                                   {"payload", base64_encode(bytes_of(payload.dump()))}},
                                  changes)
                                 .dump();
    const Signature signature = (signer ? *signer : viewer).sign(bytes_of(body));
    return Json{
        {"windowsSignedButton",
         {{"body", base64_encode(bytes_of(body))}, {"signature", base64_encode(signature)}}}};
  };
  const auto injects = [&](const Json& message) {
    return deliver(message.dump()), !system.take().empty();
  };
  const Json click = at_origin("leftClick");
  const KeyPair stranger = KeyPair::generate();

  EXPECT_THAT(input(click), IsEmpty());
  for (const Json& forged :
       {sealed(click, Json::object(), &stranger), sealed(click, {{"recipient", "HOST"}}),
        sealed(click, {{"nonce", "other"}}), sealed(click, {{"sequence", 999}}),
        sealed(click, {{"extra", 1}}), sealed(with(click, {{"epoch", "other"}})),
        sealed(aged(click, 2001)), sealed(key("keyDown", 'A')),
        with(sealed(click), {{"extra", 1}})}) {
    EXPECT_FALSE(injects(forged)) << forged;
  }
  const Json press = sealed(aged(at_origin("mouseDown"), 2000));
  EXPECT_TRUE(injects(press));
  EXPECT_FALSE(injects(press));
  EXPECT_TRUE(injects(sealed(aged(at_origin("mouseUp"), 5000))));
}

struct Gamepad : testing::Test, PadBus {
  struct Pad : VirtualPad {
    bool update(const PadReport&) override { return true; }
  };

  Gamepad() { bridge.arm("session", "epoch"); }
  bool available() override { return busPresent; }
  std::unique_ptr<VirtualPad> plug() override {
    return ++plugs, busPresent ? std::make_unique<Pad>() : nullptr;
  }

  GamepadBridge::Outcome send(const Json& members) {
    return bridge.handle(with({{"sessionID", "session"},
                               {"epoch", "epoch"},
                               {"sequence", ++sequence},
                               {"createdAtMS", system.unixMilliseconds()}},
                              members),
                         Lane::reliable);
  }

  bool busPresent = false;
  int plugs = 0;
  int sequence = 0;
  fake::System system;
  GamepadBridge bridge{system, *this, /*startPump=*/false};
};

TEST_F(Gamepad, KeysFollowTheStateAndSilenceLetsGo) {
  EXPECT_EQ(send(gamepad("keyboard", {{"buttons", 1}, {"ly", 0.35}})).status.at("available"), true);
  EXPECT_THAT(system.take(), ElementsAre("key 0 20 8"));
  EXPECT_TRUE(send(gamepad("keyboard", {{"ly", 0.36}, {"rt", 1}, {"ry", 1}})).status.is_null());
  EXPECT_THAT(system.take(), ElementsAre("key 0 20 a", "mouse 2 0 0 0", "key 0 57 8"));
  system.advance(500ms);
  bridge.pump();
  EXPECT_THAT(system.take(), ElementsAre("mouse 1 0 -45 0"));
  system.advance(1ms);
  bridge.pump();
  EXPECT_THAT(system.take(), ElementsAre("mouse 4 0 0 0", "key 0 57 a"));
}

TEST_F(Gamepad, ReportsAreRefusedForTheStatedReasons) {
  const Json pressed = gamepad("keyboard", {{"buttons", 1}});
  const std::pair<Json, GamepadResult> cases[] = {
      {with(pressed, {{"epoch", "other"}}), GamepadResult::wrongSession},
      {with(pressed, {{"createdAtMS", system.unixMilliseconds() - 251}}), GamepadResult::untimely},
      {with(pressed, {{"sequence", 0}}), GamepadResult::outOfOrder},
      {gamepad("keyboard", {{"buttons", 16384}}), GamepadResult::notApplied},
      {gamepad("keyboard", {{"lt", -0.1}}), GamepadResult::notApplied},
      {gamepad("keyboard", {{"buttons", 1}}, {{"reset", true}}), GamepadResult::notApplied},
      {gamepad("native"), GamepadResult::nothingToReset},
  };
  for (const auto& [message, result] : cases) EXPECT_EQ(send(message).result, result) << message;
  EXPECT_THAT(system.take(), IsEmpty());
}

TEST_F(Gamepad, AMissingBusIsTriedThreeTimesAndThenOnlyAfterAReset) {
  EXPECT_EQ(send(gamepad("native", {{"buttons", 1}})).status.at("available"), false);
  for (const auto& [wait, tries] :
       {std::pair{499ms, 1}, {1ms, 2}, {1499ms, 2}, {1ms, 3}, {60'000ms, 3}}) {
    system.advance(wait);
    EXPECT_EQ(send(gamepad("native", Json::object(), {{"reset", false}})).result,
              GamepadResult::outputFailed);
    EXPECT_EQ(plugs, tries);
  }
  busPresent = true;
  send(gamepad("native"));
  EXPECT_EQ(send(gamepad("native", {{"buttons", 1}})).result, GamepadResult::nativeWorked);
}

}  // namespace
}  // namespace pelmar
