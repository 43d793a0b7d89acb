/*
 * Drives a HostScreen with hand-written channel messages and stream offers, and collects what it
 * lets through. The callbacks append to the fixture's vectors, so a test can check both what was
 * passed on and what was held back. Refusals are recognised by their message text, which tells
 * apart the checks that could each reject the same input.
 */
#include "viewer/session/host_screen.h"

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "base/text.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

// Expected where the screen record refuses an offer. That happens before HostScreen compares the
// offer with its stored stream.
constexpr const char* kInvalid = "Invalid viewer screen configuration";

class HostScreenTest : public testing::Test {
 protected:
  // `screen` already exists when this body runs. Filling the callbacks here still works because
  // HostScreen keeps a reference to them, not a copy.
  HostScreenTest() {
    callbacks.owner = [](const Json&) {};
    callbacks.control = [this](std::string_view label, const Json& message) {
      controls.emplace_back(std::string(label), message);
    };
    callbacks.channelBytes = [this](std::string_view, ByteSpan bytes) {
      video.insert(video.end(), bytes.begin(), bytes.end());
    };
    callbacks.videoDescription = [this](const Json& stream) { streams.push_back(stream); };
    callbacks.requestsSettled = [] {};
  }

  // Without an argument each call makes a new identity, and so a different stream.
  static Json new_stream(const std::string& id = new_session_id()) {
    return {{"version", 1},       {"codec", "hevc"}, {"transport", "webRTC"},
            {"trackID", "track"}, {"id", id},        {"fps", 60}};
  }

  void receive(std::string_view label, std::string_view text, bool binary = true) {
    screen.receiveChannel(label, bytes_of(text), binary);
  }

  ViewerAuthentication authentication{KeyPair::generate(),
                                      base64_encode(KeyPair::generate().publicKey),
                                      new_session_id(), "Laptop", Json::object()};
  ViewerRTC::Callbacks callbacks;
  std::vector<Signal> signals;
  std::vector<std::pair<std::string, Json>> controls;
  Bytes video;
  std::vector<Json> streams;
  HostScreen screen{authentication, callbacks, [this](const Signal& s) { signals.push_back(s); }};
};

TEST_F(HostScreenTest, ControlMessagesHaveOneMemberAndALimitedDepth) {
  receive("pointer-fast", R"({"hostPointer":{"_0":{}}})");
  EXPECT_EQ(controls.size(), 1);
  EXPECT_FAILS(receive("control-reliable", R"({"a":{},"b":{}})"),
               "Invalid viewer control envelope");
  EXPECT_FAILS(receive("clipboard", "[1]"), "Invalid viewer control envelope");
  // Wraps one object in depth - 1 arrays, giving `depth` levels in all. Depth 24 passes the
  // nesting check and fails later because an array is no envelope, while 25 fails the nesting
  // check itself.
  const auto nested = [](int depth) {
    return std::string(depth - 1, '[') + "{\"a\":1}" + std::string(depth - 1, ']');
  };
  EXPECT_FAILS(receive("pointer-fast", nested(24)), "Invalid viewer control envelope");
  EXPECT_FAILS(receive("pointer-fast", nested(25)), "Viewer control nesting exceeds bound");
}

TEST_F(HostScreenTest, VideoFragmentsBelongToTheCurrentStream) {
  const std::string id = ascii_lower(new_session_id());
  // No stream is known yet, so this is ignored, not refused.
  receive("brim-hevc", "x");
  screen.acceptWindowsVideoOffer(new_stream(id));
  // An identity with nothing after it is refused, as are a text message and a payload of 16,349
  // bytes, one more than the largest accepted below.
  EXPECT_FAILS(receive("brim-hevc", id), "Invalid viewer video fragment");
  EXPECT_FAILS(receive("brim-hevc", id + "ab", false), "Invalid viewer video fragment");
  EXPECT_FAILS(receive("brim-hevc", id + std::string(16'349, 'a')),
               "Invalid viewer video fragment");
  // A well-formed fragment of another stream is dropped without an error and adds nothing to
  // `video`.
  receive("brim-hevc", ascii_lower(new_session_id()) + "old");
  receive("brim-hevc", id + "ab");
  receive("brim-hevc", id + std::string(16'348, 'c'));
  EXPECT_EQ(video.size(), 2 + 16'348);
  // The two bytes "ab" come first, then the run of 'c', so fragments are passed on in order and
  // without their identity.
  EXPECT_EQ(text_of(video).substr(0, 3), "abc");
}

TEST_F(HostScreenTest, AStreamIsTakenOnceAndChangesOnlyWithItsIdentity) {
  const std::string id = new_session_id();
  screen.acceptWindowsVideoOffer(new_stream(id));
  screen.acceptWindowsVideoOffer(new_stream(id));
  EXPECT_EQ(streams.size(), 1);
  // One signal for two equal offers, and it carries the identity in lower case whatever case the
  // offer used.
  EXPECT_EQ(signals, (std::vector<Signal>{{"windows-brim-keyframe", {{"id", ascii_lower(id)}}}}));

  // In another case it is still the same stream, so it may not differ.
  EXPECT_FAILS(screen.acceptWindowsVideoOffer(new_stream(ascii_lower(id))), kInvalid);
  Json faster = new_stream(id);
  faster["fps"] = 120;
  EXPECT_FAILS(screen.acceptWindowsVideoOffer(faster), kInvalid);
  // A new identity does not help here: the codec is checked first, and the fixture's
  // authentication has not agreed the H.264 fallback.
  Json avc = new_stream();
  avc["codec"] = "h264";
  EXPECT_FAILS(screen.acceptWindowsVideoOffer(avc), "AVC was not negotiated");
  EXPECT_FAILS(screen.acceptWindowsVideoOffer(new_stream("not an identity")),
               "Invalid viewer session identifier");
  EXPECT_EQ(streams.size(), 1);
}

TEST_F(HostScreenTest, AScreenRequestNeedsOneKeyAndAScreenThatTakesIt) {
  bool sent = false;
  // Notes the call and reports success, so `sent` shows whether the message got as far as sending.
  const auto send = [&] { return sent = true; };
  // "input" is no screen request, so it is sent without asking the record.
  EXPECT_TRUE(screen.sendControl({{"input", {{"_0", 1}}}}, TimePoint(), send));
  sent = false;
  const Json request = {{"_0", {{"fps", 30}}}};
  EXPECT_FALSE(
      screen.sendControl({{"windowsConfigure", request}, {"extra", 1}}, TimePoint(), send));
  // Nothing is known of the host's screen yet.
  EXPECT_FALSE(screen.sendControl({{"windowsConfigure", request}}, TimePoint(), send));
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace pelmar
