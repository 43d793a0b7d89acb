/*
 * Drives the microphone handler directly over an in-memory link and a fake clock, without a WebRTC
 * connection. The tests send messages or move the clock, call tick, and then look at the link's
 * state and at the bytes it was given.
 */
#include "host/microphone_handlers.h"

#include <gmock/gmock.h>

#include <thread>

#include "host/testing.h"

namespace pelmar {
namespace {

// A channel that keeps what is sent as raw bytes.
struct BinaryLink : DataLink {
  void listen(Events) override {}
  std::string label() const override { return std::string(kMicrophoneLabel); }
  bool ordered() const override { return true; }
  State state() const override { return current; }
  std::uint64_t bufferedBytes() const override { return 0; }
  bool send(ByteSpan bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  bool sendText(std::string_view) override { return false; }
  // Raises no event, so a test sees a closing only in `current`.
  void close() override { current = State::closed; }

  State current = State::open;
  std::vector<Bytes> sent;
};

Bytes bytes(std::initializer_list<std::uint8_t> values) { return Bytes(values); }

struct Microphone : testing::Test {
  fake::System system;
  BinaryLink link;
  // Declared last and so destroyed first: its destructor may still close the link.
  std::unique_ptr<MicrophoneHandler> handler = make_microphone_handler(link, system);
};

TEST_F(Microphone, AWrongFirstMessageClosesTheChannel) {
  // In turn: a right first byte with one too many, a wrong byte, nothing at all, and a full frame
  // with no start before it.
  const Bytes wrong[] = {bytes({0x01, 0x01}), bytes({0x02}), bytes({}), Bytes(320, 0xFF)};
  for (const Bytes& first : wrong) {
    BinaryLink channel;
    const auto microphone = make_microphone_handler(channel, system);
    microphone->receive(first);
    EXPECT_EQ(channel.current, DataLink::State::closed) << first.size();
    EXPECT_FALSE(microphone->tick(true));
    EXPECT_TRUE(channel.sent.empty());
  }
}

TEST_F(Microphone, ATextMessageClosesTheChannel) {
  handler->receiveText();
  EXPECT_EQ(link.current, DataLink::State::closed);
  EXPECT_FALSE(handler->tick(true));
}

TEST_F(Microphone, AFrameBeforeTheHostIsReadyClosesTheChannel) {
  handler->receive(bytes({0x01}));
  EXPECT_EQ(link.current, DataLink::State::open);
  // No tick has run since the start byte, so the host has not sent its 0x01 and even a frame of
  // the right size is refused.
  handler->receive(Bytes(320, 0xFF));
  EXPECT_EQ(link.current, DataLink::State::closed);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(Microphone, WithoutACableTheSessionEndsAndTheChannelCloses) {
  handler->receive(bytes({0x01}));
  // The session's own thread finds no cable here and ends at once.
  bool open = true;
  // Waits up to 200 times 25 ms, five seconds of real time, for the session's thread. The fake
  // clock stands still meanwhile, so the silence limit cannot be what closes the channel.
  for (int wait = 0; open && wait < 200; ++wait) {
    open = handler->tick(true);
    if (open) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(link.current, DataLink::State::closed);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(Microphone, SilenceOfMoreThanFourSecondsOrAWithdrawnRightClosesIt) {
  // The limit is exclusive: 4.000 s of silence passes and 4.001 s does not.
  system.advance(std::chrono::seconds(4));
  EXPECT_TRUE(handler->tick(true));
  system.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(handler->tick(true));
  EXPECT_EQ(link.current, DataLink::State::closed);

  BinaryLink other;
  // Its silence is counted from its creation, so the time already advanced does not matter and
  // only the right can close it.
  const auto withdrawn = make_microphone_handler(other, system);
  EXPECT_FALSE(withdrawn->tick(false));
  EXPECT_EQ(other.current, DataLink::State::closed);
}

}  // namespace
}  // namespace pelmar
