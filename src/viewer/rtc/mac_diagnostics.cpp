/*
 * Turns a Mac connection's failure text and its SDP into small integers that trace_event can
 * record. mac_failure_code tries an exact match, then the JSON library's prefix, then a search for
 * known WebRTC phrases, and leaves 0 when nothing fits. sdp_shape walks the SDP line by line,
 * gathers the marks of the current media section and writes them out when the next section or the
 * end is reached.
 */
#include "viewer/rtc/mac_diagnostics.h"

#include <algorithm>

#include "base/trace.h"

namespace pelmar {
namespace {

// The place in this list is the code, counted from 1, so inserting or removing a text shifts the
// codes after it. The match is exact: if "Viewer channel closed" were reworded where it is raised,
// its code 4 would become 0.
constexpr std::string_view kWholeTexts[] = {
    "Viewer ICE candidate rejected",
    "Invalid viewer ICE candidate",
    "Viewer media connection failed",
    "Viewer channel closed",
    "Remote connection declined",
    "Mac video offer binding rejected",
    "Unexpected Mac RTC address candidates",
    "Invalid Mac video track",
    "Invalid Mac feedback negotiation",
    "Mac video offer changed without an epoch",
    "Invalid viewer screen configuration",
    "Invalid outgoing direct signal scope",
    "Invalid outgoing direct signal",
    "Invalid direct host negotiation batch",
    "Viewer host changed during session",
    "Invalid direct host document",
    "Direct host document lifetime changed",
    "Invalid authenticated viewer description",
    "Relay video is disabled",
    "Invalid SDP ICE candidate",
    "Overlapping viewer negotiation",
    "Invalid viewer SDP",
    "Viewer signal not ready",
    "Unsupported viewer signal",
};

// Searched for inside longer messages. The first entry found wins, so the order also settles which
// phrase counts when a message holds two.
constexpr std::string_view kLibraryTexts[] = {
    "Failed to set local answer due to incompatible codec",
    "Failed to set local audio description recv parameters",
    "Failed to set local video description recv parameters",
    "Invalid ICE parameters",
    "Failed to setup RTCP mux",
    "No fingerprint",
    "Fingerprint provided but no identity available",
    "Local fingerprint does not match identity",
    "without applying any offer",
    "Local fingerprint supplied when caller didn't offer DTLS",
    "Answerer must be passive",
    "Answerer must be active",
    "Offerer must use current negotiated role",
    "Answerer must use either active or passive",
    "Failed to apply the description for m= section",
};

constexpr int kJsonLibraryCode = 100;
constexpr int kLibraryBase = 100;
// Tied by hand to "Failed to setup RTCP mux", the fifth entry above: 100 + 5.
constexpr int kRtcpMuxCode = 105;
constexpr int kSectionBase = 400;

int media_kind(std::string_view line) {
  if (line.starts_with("m=audio ")) return 1;
  if (line.starts_with("m=video ")) return 2;
  if (line.starts_with("m=application ")) return 3;
  return 0;
}

}  // namespace

MacFailureCode mac_failure_code(std::string_view text) {
  MacFailureCode result;
  if (const auto* found = std::ranges::find(kWholeTexts, text); found != std::end(kWholeTexts)) {
    result.code = static_cast<int>(found - std::begin(kWholeTexts)) + 1;
    return result;
  }
  if (text.starts_with("[json.exception.")) return {kJsonLibraryCode};
  for (std::size_t index = 0; index < std::size(kLibraryTexts); ++index) {
    if (text.find(kLibraryTexts[index]) == std::string_view::npos) continue;
    result.code = kLibraryBase + static_cast<int>(index) + 1;
    break;
  }
  if (result.code == kRtcpMuxCode) {
    // The closing quote is part of the search, so mid='1' gives 401 while mid='12' gives no
    // section.
    for (char digit = '0'; digit <= '7'; ++digit) {
      if (text.find(std::string{"mid='"} + digit + "'") != std::string_view::npos) {
        result.section = kSectionBase + (digit - '0');
        break;
      }
    }
  }
  return result;
}

std::vector<int> sdp_shape(std::string_view sdp, int base) {
  const bool offer = base == kOfferShapeBase;
  std::vector<int> values;
  int section = 0;
  int kind = 0;
  bool portZero = false;
  bool rtcpMux = false;
  int flags = 0;
  // Each section of a known kind adds two numbers. The first lies in a block of 16: the kind, plus
  // 4 for portZero and 8 for rtcpMux. An offer's first section, audio with only rtcpMux set, gives
  // 200 + 12 + 16 + 1 - 4 = 225. The second holds the flags in a block of 32: sendrecv there gives
  // 500 + 32 + 16 = 548.
  const auto finish = [&] {
    if (section == 0 || kind == 0) return;
    values.push_back(base + 12 + 16 * section + kind - (portZero ? 0 : 4) - (rtcpMux ? 0 : 8));
    values.push_back((offer ? 500 : 700) + 32 * section + flags);
  };
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    // The attribute tests below compare whole lines, so a leftover carriage return would defeat
    // them.
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("a=group:BUNDLE ")) {
      int value = offer ? 900 : 1200;
      std::string_view rest = line.substr(15);
      while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view id = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // One bit for each single-digit id: "0 1 2" adds 1 + 2 + 4, giving 907 in an offer. Other
        // ids add nothing.
        if (id.size() == 1 && id[0] >= '0' && id[0] <= '7') value += 1 << (id[0] - '0');
      }
      values.push_back(value);
    } else if (line.starts_with("m=")) {
      finish();
      // A section of unknown kind still takes a number, though finish writes nothing for it.
      ++section;
      kind = media_kind(line);
      portZero = line.find(" 0 ") != std::string_view::npos;
      rtcpMux = false;
      flags = 0;
    } else if (section > 0) {
      if (line == "a=rtcp-mux") rtcpMux = true;
      if (line == "a=bundle-only") flags |= 1;
      if (line == "a=sendonly") flags |= 2;
      if (line == "a=recvonly") flags |= 4;
      if (line == "a=inactive") flags |= 8;
      if (line == "a=sendrecv") flags |= 16;
    }
  }
  // No "m=" line follows the last section to write it out.
  finish();
  return values;
}

void trace_sdp_shape(std::string_view sdp, int base) {
  for (const int value : sdp_shape(sdp, base)) trace_event(ConnectionEvent::macViewerSignal, value);
}

}  // namespace pelmar
