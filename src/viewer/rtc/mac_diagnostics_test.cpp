/*
 * Checks the exact numbers that failure texts and SDPs turn into, so that a reordered table or a
 * changed packing shows up here.
 */
#include "viewer/rtc/mac_diagnostics.h"

#include "base/testing.h"

namespace pelmar {
namespace {

TEST(MacDiagnostics, FailuresAreClassifiedByTheirText) {
  // Library phrases are found inside longer text, but the last case shows that one extra character
  // is enough to turn a whole text's code into 0.
  const std::pair<std::string_view, MacFailureCode> cases[] = {
      {"Viewer ICE candidate rejected", {1}},
      {"Invalid viewer SDP", {22}},
      {"Unsupported viewer signal", {24}},
      {"Remote connection declined", {5}},
      {"[json.exception.type_error.302] type must be string", {100}},
      {"Failed to set remote offer sdp: Failed to setup RTCP mux for mid='1'.", {105, 401}},
      {"Failed to setup RTCP mux", {105}},
      {"x Failed to apply the description for m= section y", {115}},
      {"Direct host document signature rejected", {0}},
      {"Invalid viewer SDP!", {0}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mac_failure_code(text), expected);
  }
}

TEST(MacDiagnostics, TheShapeNamesBundleAndSections) {
  const std::string_view offer =
      "v=0\r\n"
      "a=group:BUNDLE 0 1 2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=rtcp-mux\r\n"
      "a=sendrecv\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=rtcp-mux\r\n"
      "a=sendonly\r\n"
      "a=bundle-only\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "m=text 9 x\r\n";
  // The BUNDLE ids give 900 + 1 + 2 + 4. The "m=text" section, the fourth, adds nothing.
  EXPECT_EQ(sdp_shape(offer, kOfferShapeBase),
            (std::vector<int>{907, 200 + 12 + 16 + 1 - 4, 500 + 32 + 16, 200 + 12 + 32 + 2 - 4,
                              500 + 64 + 3, 200 + 12 + 48 + 3 - 8, 500 + 96}));
  // Of the three ids only 0 is a single digit, hence 1200 + 1. Plain newlines, and a last line
  // without one, are accepted too.
  EXPECT_EQ(sdp_shape("a=group:BUNDLE 0 a 12\nm=video 9 x\na=recvonly", kAnswerShapeBase),
            (std::vector<int>{1201, 300 + 12 + 16 + 2 - 4 - 8, 700 + 32 + 4}));
}

}  // namespace
}  // namespace pelmar
