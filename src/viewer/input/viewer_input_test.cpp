/*
 * Drives ViewerInput through a sender that records each message and answers with a settable
 * result, so the tests can check both what was sent and how input recovers from a failure. The
 * fixture fixes the clock and connects a host in one step; single tests change the host
 * description, placement or sender result from there. They cover numbering, releases, point
 * mapping, older hosts, keys, changes within a stream and the Mac's own rules.
 */
#include "viewer/input/viewer_input.h"

#include "base/session_id.h"
#include "base/testing.h"
#include "viewer/session/screen_configuration.h"

namespace pelmar {
namespace {

constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr std::uint64_t kTag = 1;
constexpr std::uint64_t kRestart = 2;
// Lower case on purpose: the messages are expected to carry the normalized upper-case form.
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A 1600 x 900 host shown in an 800 x 600 surface: bands of 75 pixels above and below.
constexpr ViewerPlacement kLetterboxed{0, 75, 800, 450, {800, 600}, 7};

// A valid host with all capabilities. changes is applied as a JSON merge patch, so nested objects
// are merged and a null removes the member, which is how tests imitate an older host.
Json description(const Json& changes = Json::object()) {
  Json value = Json::parse(R"({
      "videoTrackID": "track", "windowsKeyboardVersion": 2,
      "windowsKeyboardExtensionVersion": 1, "desktopInputVersion": 1,
      "geometry": {"displayID": 1, "originX": 0, "originY": 0, "logicalWidth": 1600,
                   "logicalHeight": 900, "pixelWidth": 1600, "pixelHeight": 900,
                   "epoch": "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      "displays": [{"id": 1, "name": "Main", "width": 1600, "height": 900}]})");
  // The host's clock runs five seconds ahead, so createdAtMS should come out as kNowMs + 5000.
  value["hostTimestampMS"] = kNowMs + 5000;
  for (const char* name : kCapabilityNames) value["capabilities"][name] = true;
  value.merge_patch(changes);
  return value;
}

struct Sent {
  std::string label;
  Json payload;
  std::string kind() const { return payload.at("kind"); }
};

// input is declared last, so sent and accept, which its sender uses, are built before it and
// outlive it.
class Input : public testing::Test {
 protected:
  explicit Input(ViewerInput::Platform platform = ViewerInput::Platform::windows)
      : input(
            platform, kTag, kSession,
            [this](std::string_view label, const Json& message) {
              // The message is recorded before the result is returned, so sent also holds those
              // that the sender refused.
              sent.push_back({std::string(label), message.at("input").at("_0")});
              return accept;
            },
            [] { return kNowMs; }) {}

  // updateHost has to come before setViewport, which compares the restart and the decoded size
  // with what the host described. Nothing uses a sequence number here, so the first message of a
  // test gets 1.
  void connect(const Json& host = description(), PixelSize decoded = {1600, 900}) {
    input.setActive(true);
    input.setEngaged(true);
    input.updateHost(host, kRestart, kNowMs);
    ASSERT_TRUE(input.setViewport({kTag, kRestart, decoded, kLetterboxed}));
    sent.clear();
  }
  bool click(std::string_view kind, double x, double y, int count = 0, unsigned button = 0) {
    return input.sendMouse(kind, x, y, kLetterboxed.generation, count, button, false);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> result;
    for (const Sent& message : sent) result.push_back(message.kind());
    return result;
  }

  std::vector<Sent> sent;
  bool accept = true;
  ViewerInput input;
};

class MacInput : public Input {
 protected:
  MacInput() : Input(ViewerInput::Platform::mac) {}
};

TEST_F(Input, EveryMessageIsStampedAndNumbered) {
  connect();
  EXPECT_TRUE(input.sendHeartbeat(true, false));
  EXPECT_FALSE(click("mouseUp", 400, 300));  // Refused before sending: no number used.
  accept = false;
  // The sender refuses this move, but it has already taken number 2, so the text below gets 3.
  EXPECT_FALSE(input.sendMouse("mouseMove", 400, 300, 7, 0, 0, false));
  accept = true;
  EXPECT_TRUE(input.sendText("가😀"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, (Json{{"sessionID", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                   {"epoch", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                   {"sequence", 1},
                                   {"createdAtMS", kNowMs + 5000},
                                   {"kind", "heartbeat"},
                                   {"remoteAudioPlaybackRequested", true},
                                   {"remoteAudioPlaybackReady", false},
                                   {"acceptsHostPointer", true},
                                   {"acceptsHostCursor", true}}));
  EXPECT_EQ(sent[1].label, "pointer-fast");
  EXPECT_EQ(sent[2].payload["sequence"], 3);
  EXPECT_EQ(sent[2].payload["text"], "가😀");
  // A failed pointer send only used its number: input goes on.
  EXPECT_TRUE(input.captureAllowed());

  // A stream that restarts later under the same description keeps the host's clock as it was
  // measured; the description's time is old by then.
  input.updateHost(description(), kRestart + 1, kNowMs + 30'000);
  // The host time is the same as before, so the offset stays 5000. Measured again at kNowMs +
  // 30,000 it would be -25,000.
  ASSERT_TRUE(input.setViewport({kTag, kRestart + 1, {1600, 900}, kLetterboxed}));
  ASSERT_TRUE(input.sendHeartbeat(false, false));
  EXPECT_EQ(sent.back().payload["createdAtMS"], kNowMs + 5000);
}

TEST_F(Input, AFailedReliableSendStopsInputUntilARelease) {
  connect();
  ASSERT_TRUE(input.sendWindowsKey('A', true, false, false));
  accept = false;
  // The host may have received B in spite of the failure, so input closes until everything has
  // been let go.
  EXPECT_FALSE(input.sendWindowsKey('B', true, false, false));
  EXPECT_FALSE(input.captureAllowed());
  EXPECT_FALSE(input.hasMapping());
  accept = true;
  // The pending release goes out instead of the heartbeat, which is why the list ends with
  // releaseAll.
  EXPECT_TRUE(input.sendHeartbeat(true, true));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"keyDown", "keyDown", "releaseAll"}));
  EXPECT_FALSE(input.anythingHeld());
  // The failure also dropped the mapping, so the release alone does not open input again.
  EXPECT_TRUE(input.setViewport({kTag, kRestart, {1600, 900}, kLetterboxed}));
  EXPECT_TRUE(input.captureAllowed());
}

TEST_F(Input, TextMustBeBoundedValidAndGoesAfterARelease) {
  connect();
  // Empty, one byte over the limit, with a NUL inside, and invalid UTF-8: 0xC3 starts a two-byte
  // character, but 0x28 cannot continue it.
  for (const std::string& text :
       {std::string(), std::string(8193, 'a'), std::string("a\0b", 3), std::string("\xC3\x28")}) {
    EXPECT_FALSE(input.sendText(text));
  }
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(click("mouseDown", 400, 300));
  // Exactly the limit passes. The held button brings the releaseAll ahead of the text.
  EXPECT_TRUE(input.sendText(std::string(8192, 'a')));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"mouseDown", "releaseAll", "textInput"}));
}

TEST_F(Input, PointsMapIntoTheLetterboxedPicture) {
  connect();
  // The picture starts at y = 75, so 74 just misses it.
  EXPECT_FALSE(click("mouseDown", 400, 74));   // In the band above the picture.
  // 75 + 450 = 525 is the first row below the picture.
  EXPECT_FALSE(click("mouseDown", 799, 525));  // The bottom edge lies outside.
  ASSERT_TRUE(click("mouseDown", 0, 75, 1));
  ASSERT_TRUE(click("mouseUp", 200, 300, 1));
  EXPECT_EQ(sent[0].payload["point"], (Json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(sent[0].payload["clickCount"], 1);
  // 200 / 800 = 0.25 and (300 - 75) / 450 = 0.5.
  EXPECT_EQ(sent[1].payload["point"], (Json{{"x", 0.25}, {"y", 0.5}}));
  // The point is inside, but generation 8 does not match the placement's 7.
  EXPECT_EQ(map_placement(kLetterboxed, 400, 300, 8), std::nullopt);

  // A release outside the picture still lets go, at the centre.
  ASSERT_TRUE(input.sendMouse("rightMouseDown", 400, 300, 7, 0, 0, false));
  // y = 590 lies in the lower band. The surface's centre (400, 300) stands in for it and maps to
  // (0.5, 0.5).
  ASSERT_TRUE(input.sendMouse("rightMouseUp", 400, 590, 7, 0, 0, false));
  EXPECT_EQ(sent[3].payload["relativeMouse"], true);
  EXPECT_EQ(sent[3].payload["point"], (Json{{"x", 0.5}, {"y", 0.5}}));
  EXPECT_FALSE(click("mouseUp", 400, 300));  // Nothing held.
  ASSERT_TRUE(input.sendMouse("middleMouseDown", 400, 300, 7, 0, 0, false));
  // The width of the picture on the surface, not the host's 1600 pixels.
  EXPECT_EQ(sent[4].payload["middleDragWidth"], 800.0);
}

TEST_F(Input, OlderHostsGetTheirOwnKindsAndAReleaseForAnUnplacedUp) {
  // Without desktopInputVersion there is no extended input, so separate right-button presses and
  // the middle button are refused, while the complete rightClick passes.
  connect(description({{"desktopInputVersion", nullptr}}));
  EXPECT_FALSE(input.sendMouse("rightMouseDown", 400, 300, 7, 0, 0, false));
  EXPECT_FALSE(input.sendMouse("middleMouseDown", 400, 300, 7, 0, 0, false));
  ASSERT_TRUE(input.sendMouse("rightClick", 400, 300, 7, 0, 0, false));
  ASSERT_TRUE(click("mouseDown", 400, 300, 2));
  // The count of 2 is accepted but not passed on to such a host.
  EXPECT_FALSE(sent.back().payload.contains("clickCount"));
  // With extended input this up would go to the centre. Here it is refused, and a releaseAll frees
  // the button instead.
  EXPECT_FALSE(click("mouseUp", 400, 590));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"rightClick", "mouseDown", "releaseAll"}));
}

TEST_F(Input, RelativeMovesAreBoundedDeltas) {
  connect();
  EXPECT_TRUE(input.sendMouseDelta(1000, -1000));
  // The limit is inclusive, so 1000 passes and 1000.5 does not.
  EXPECT_FALSE(input.sendMouseDelta(1000.5, 0));
  EXPECT_FALSE(input.sendMouse("mouseMove", 1, 1, 7, 0, 0, true));
  // The point (1, 1) lies outside the picture, but a relative press ignores it and uses the
  // centre.
  ASSERT_TRUE(input.sendMouse("mouseDown", 1, 1, 7, 1, 0, true));
  EXPECT_EQ(sent.back().payload["point"], (Json{{"x", 0.5}, {"y", 0.5}}));
  EXPECT_EQ(sent.back().payload["relativeMouse"], true);
  EXPECT_EQ(sent[0].label, "pointer-fast");
}

TEST_F(Input, KeysFollowTheKeyboardContract) {
  // Version 1 goes only with extension 0; the default extension of 1 would make updateHost throw.
  connect(description({{"windowsKeyboardVersion", 1}, {"windowsKeyboardExtensionVersion", 0}}));
  EXPECT_FALSE(input.sendWindowsKey(20, true, false, false));    // Caps Lock.
  EXPECT_FALSE(input.sendWindowsKey(0xBC, true, false, false));  // Comma.
  EXPECT_FALSE(input.sendWindowsKey('A', false, false, false));  // Never pressed.
  // The scan code is valid, but the keypad Enter needs extension 1.
  EXPECT_FALSE(input.sendKey(ViewerInput::Platform::windows, 13, true, false, 0, true, 28, true));
  EXPECT_TRUE(input.sendKey(ViewerInput::Platform::windows, 'A', true, false, 0, false, 30, false));
  // Scan codes depend on extended input, not on the keyboard version, so they are sent here too.
  EXPECT_EQ(sent.back().payload["windowsScanCode"], 30);
  // The repeat passes because A is held, and it goes out as another keyDown.
  EXPECT_TRUE(input.sendWindowsKey('A', true, true, false));
  EXPECT_TRUE(input.sendWindowsKey('A', false, false, false));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"keyDown", "keyDown", "keyUp"}));
}

TEST_F(Input, TheKeypadEnterNeedsTheExtension) {
  connect();
  ASSERT_TRUE(input.sendKey(ViewerInput::Platform::windows, 13, true, false, 0, true, 28, true));
  EXPECT_EQ(sent.back().payload["windowsKeypadEnter"], true);
  EXPECT_EQ(sent.back().payload["windowsExtended"], true);
  // The main Enter is another key.
  EXPECT_FALSE(input.sendWindowsKey(13, false, false, false));
  // The same flag as in the press finds the held key.
  EXPECT_TRUE(input.sendKey(ViewerInput::Platform::windows, 13, false, false, 0, true, 28, true));
}

TEST_F(Input, TheHostDescriptionDecidesAndGuardsItsStream) {
  connect();
  // Stored a day ago, it still counts: its clock was judged when it came.
  Json old = description();
  old["hostTimestampMS"] = kNowMs - 2 * 86'400'000;
  // The stream is the same, so just the clock offset changes.
  EXPECT_NO_THROW(input.updateHost(old, kRestart, kNowMs));
  EXPECT_FAILS(input.updateHost(description(), 0, kNowMs), "Missing input video stream");
  // The default extension 1 does not go with version 1, which is refused before any state changes.
  EXPECT_FAILS(input.updateHost(description({{"windowsKeyboardVersion", 1}}), kRestart, kNowMs),
               "Unsupported Windows keyboard extension");
  // Version 2 without the extension is valid in itself, but the stream began with extension 1.
  EXPECT_FAILS(
      input.updateHost(description({{"windowsKeyboardExtensionVersion", 0}}), kRestart, kNowMs),
      "Keyboard contract changed within stream");
  EXPECT_FAILS(
      input.updateHost(description({{"geometry", {{"pixelWidth", 1280}}}}), kRestart, kNowMs),
      "Input geometry changed without epoch");

  // The refused descriptions have not closed input: the stream is as usable as before.
  ASSERT_TRUE(input.sendWindowsKey('A', true, false, false));
  // A locked screen takes control away although the capability is still set, so the held key is
  // let go.
  input.updateHost(description({{"screenLocked", true}}), kRestart, kNowMs);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"keyDown", "releaseAll"}));
  EXPECT_FALSE(input.captureAllowed());

  // A new epoch restarts input: a fresh mapping is needed.
  input.updateHost(description({{"geometry", {{"epoch", new_session_id()}}}}), kRestart, kNowMs);
  EXPECT_FALSE(input.hasMapping());
  // Each refusal has a single cause: here a decoded size other than the host's, below a foreign
  // owner tag.
  EXPECT_FALSE(input.setViewport({kTag, kRestart, {1280, 720}, kLetterboxed}));
  EXPECT_FALSE(input.setViewport({kTag + 1, kRestart, {1600, 900}, kLetterboxed}));
  EXPECT_TRUE(input.setViewport({kTag, kRestart, {1600, 900}, kLetterboxed}));
}

TEST_F(Input, LosingFocusOrTheSessionLetsGo) {
  connect();
  ASSERT_TRUE(click("mouseDown", 400, 300));
  input.setEngaged(false);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"mouseDown", "releaseAll"}));
  input.setEngaged(true);
  ASSERT_TRUE(input.sendWindowsKey('A', true, false, false));
  // The generation is compared rather than counted, since setActive raises it both in releaseAll
  // and on its own.
  const std::uint64_t generation = input.releaseGeneration();
  input.setActive(false);
  EXPECT_EQ(kinds().back(), "releaseAll");
  EXPECT_GT(input.releaseGeneration(), generation);
  EXPECT_FALSE(input.anythingHeld());
  // An inactive input sends nothing, not even heartbeats.
  EXPECT_FALSE(input.sendHeartbeat(false, false));
}

TEST_F(MacInput, MacMessagesCarryModifiersAndScrollInWholeSteps) {
  connect(description({{"desktopInputVersion", nullptr}}), {1600, 900});
  // The sums are 0.4, 0.8 and 1.2, so only the third call sends a step, and 0.2 is left over. The
  // first two still return true. Without a point the generation is not looked at.
  EXPECT_TRUE(input.sendScroll(0, 0.4, std::nullopt, 7));
  EXPECT_TRUE(input.sendScroll(0, 0.4, std::nullopt, 7));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(input.sendScroll(0, 0.4, std::nullopt, 7));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["deltaY"], 1.0);
  EXPECT_EQ(sent[0].payload["modifiers"], 0);
  // Mac key codes end at 127.
  EXPECT_FALSE(input.sendMacKey(128, true, false, 0));
  // The modifiers change from 0 to 1 here, and the messages that follow carry the new value.
  ASSERT_TRUE(input.sendMacKey(55, true, false, 1));
  EXPECT_EQ(sent.back().payload["modifiers"], 1);
  EXPECT_EQ(sent.back().payload["deltaX"], 0);
  // A change of modifiers drops what was saved up.
  EXPECT_TRUE(input.sendScroll(0, 0.9, std::nullopt, 7));
  // 0.9 alone is less than a step. With the earlier 0.2 kept, the sum of 1.1 would have sent a
  // third message.
  EXPECT_EQ(sent.size(), 2u);
  ASSERT_TRUE(input.releaseAll());
  // The release states 0 although the key press had set the modifiers to 1.
  EXPECT_EQ(sent.back().payload["modifiers"], 0);
  ASSERT_TRUE(input.sendMouse("leftClick", 400, 300, 7, 2, 0, false));
  // A Mac leftClick carries its count even without extended input.
  EXPECT_EQ(sent.back().payload["clickCount"], 2);
}

TEST_F(MacInput, AnEarlyHeartbeatCarriesTheLockEpoch) {
  input.setActive(true);
  // No description has come yet, so there is no epoch and the normal heartbeat is refused without
  // using a number.
  EXPECT_FALSE(input.sendHeartbeat(false, false));
  EXPECT_FALSE(input.sendEarlyHeartbeat(""));
  ASSERT_TRUE(input.sendEarlyHeartbeat("EARLY"));
  EXPECT_EQ(sent[0].payload["epoch"], "EARLY");
  // The refused calls before it took no number, so this is the first.
  EXPECT_EQ(sent[0].payload["sequence"], 1);
  EXPECT_EQ(sent[0].payload["modifiers"], 0);
}

TEST(InputOwner, IsRequired) {
  // An owner tag of 0 is refused, as is an empty sender below.
  EXPECT_FAILS(ViewerInput(ViewerInput::Platform::windows, 0, kSession,
                           [](std::string_view, const Json&) { return true; }),
               "Missing viewer input owner");
  EXPECT_FAILS(ViewerInput(ViewerInput::Platform::windows, 1, kSession, nullptr),
               "Missing viewer input owner");
}

}  // namespace
}  // namespace pelmar
