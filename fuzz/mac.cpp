// A Mac host's video route: its offer, then messages on the channel, each a two-byte length and
// the bytes that follow the route's identity.
#include "base/session_id.h"
#include "fuzz/harness.h"
#include "viewer/session/mac_video.h"

using namespace pelmar;

namespace {

Json offer(const ViewerMacVideo& video) {
  return {{"transport", "webRTC"},
          {"directOnly", true},
          {"port", 1},
          {"addresses", Json::array()},
          {"serverFingerprint", video.fingerprint()},
          {"trackID", "screen"},
          {"id", "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c"},
          {"deliveryFeedback", true}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bit 0 goes to the constructor, bit 1 makes send report failure, bit 2 lets the first message
  // change the offer, bit 3 drops the identity prefix, and bit 4 passes false as receive's second
  // argument.
  const std::uint8_t flags = data[0];
  ByteSpan rest = fuzz::input(data + 1, size - 1);
  const auto next = [&]() -> std::optional<ByteSpan> {
    if (rest.size() < 2) return std::nullopt;
    // The length is cut to what is left, so the bytes 00 05 61 62 give the two-byte message 61 62
    // and empty the input. A zero length still uses up its two bytes, so the loop below ends.
    const std::size_t length =
        std::min<std::size_t>(read_big_endian<std::uint16_t>(rest), rest.size() - 2);
    const ByteSpan message = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    return message;
  };

  ViewerMacVideo video({}, (flags & 1) != 0);
  std::size_t sent = 0;
  const ViewerMacVideo::Sender send = [&](ByteSpan record) {
    sent += record.size();
    return (flags & 2) == 0;
  };
  fuzz::refusing([&] {
    Json description = offer(video);
    // The offer itself, changed by the fuzzer's members.
    if (flags & 4) {
      // Whole top-level members are replaced or added. A change that is not an object makes update
      // throw, which skips acceptOffer and all that follows.
      if (const auto changes = next()) description.update(parse_json(text_of(*changes), 16'384));
    }
    video.acceptOffer(description);
    (void)video.streamDescription();
    (void)video.qualitySettings();
    video.admit(send);
    TimePoint now{};
    while (const auto message = next()) {
      // whole may view routed, so routed has to live until receive returns.
      Bytes routed = to_bytes(bytes_of(video.identity()));
      append(routed, *message);
      const ByteSpan whole = flags & 8 ? *message : ByteSpan(routed);
      video.receive(
          whole, (flags & 16) == 0, send, [](ReceiverPacket) {},
          [&](const Json& control) {
            if (video.validQuality(control)) video.takeQuality(control);
          });
      // Ten messages make one second on this clock.
      now += Milliseconds(100);
      video.tick(now, send);
    }
  });
  return 0;
}
