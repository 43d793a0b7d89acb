// A message on the control channels: input and gamepads, pen samples, display fits, video
// settings and signed buttons.
#include "fuzz/harness.h"
#include "host/input/gamepad_report.h"
#include "protocol/channel_message.h"
#include "protocol/display_fit_request.h"
#include "protocol/input_message.h"
#include "protocol/signed_button.h"
#include "video/screen/video_request.h"

using namespace pelmar;

namespace {

constexpr std::int64_t kNowMs = 1'800'000'000'000;

// What a viewer that signs its buttons is bound to; the harness signs with the same key.
ViewerButtonVerifier& verifier() {
  static ViewerButtonVerifier verifier({.viewerKey = fuzz::peer_key().publicKey,
                                        .recipient = "r",
                                        .sessionID = "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c",
                                        .nonce = "n"});
  return verifier;
}

void read_control(const Json& message, std::uint8_t flags) {
  const InputProfile profile{.keyboard = {.level = 1 + (flags & 1), .extension = (flags & 2) != 0},
                             .extendedInteraction = (flags & 4) != 0};
  for (const auto& [kind, value] : message.items()) {
    if (kind == "windowsSignedButton") {
      (void)verifier().openSignedEnvelope(value, "e", kNowMs);
      continue;
    }
    const Json& payload = channel_payload(message, kind);
    if (kind == "input") {
      if (input_kind(payload) == InputKind::gamepad) {
        (void)read_gamepad_report(payload.at("gamepad"));
      } else if (const auto read = read_input_message(payload, profile)) {
        (void)button_of(read->kind, payload);
      }
    } else if (kind == "windowsPen") {
      (void)read_pen_sample(payload);
    } else if (kind == "displayFit") {
      (void)parse_display_fit_request(payload);
    } else if (kind == "windowsConfigure") {
      const ScreenTerms terms{.sendPath = static_cast<SendPath>((flags >> 4 & 3) % 3),
                              .longEdgeChoice = (flags & 16) != 0,
                              .chroma444Wanted = (flags & 32) != 0,
                              .hdrPQAccepted = (flags & 64) != 0,
                              .alternateEncoderAllowed = (flags & 128) != 0};
      (void)parse_video_request(payload, VideoSettings{}, terms);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest = fuzz::input(data + 1, size - 1);
  fuzz::refusing([&] {
    if (data[0] & 8) {
      // The fuzzer's bytes as the body of a button that this viewer signed.
      (void)verifier().openSignedEnvelope(fuzz::signed_body(rest), "e", kNowMs);
      return;
    }
    read_control(parse_json(text_of(rest), 65'536), data[0]);
  });
  return 0;
}
