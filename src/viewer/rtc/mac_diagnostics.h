#pragma once

#include <optional>
#include <string_view>
#include <vector>

// What a Mac connection's diagnostics record of its failures and its SDP.
namespace pelmar {

struct MacFailureCode {
  bool operator==(const MacFailureCode&) const = default;

  int code = 0;
  // For a failed RTCP multiplexing, the media section named: 400 plus its digit.
  std::optional<int> section;
};

MacFailureCode mac_failure_code(std::string_view text);

constexpr int kOfferShapeBase = 200;
constexpr int kAnswerShapeBase = 300;

// The values that describe an SDP's bundle and media sections, in order.
std::vector<int> sdp_shape(std::string_view sdp, int base);

// Records them as "macViewerSignal".
void trace_sdp_shape(std::string_view sdp, int base);

}  // namespace pelmar
