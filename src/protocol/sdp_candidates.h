#pragma once

#include <ranges>

#include "api/jsep.h"
#include "base/error.h"

// For the folders that link libwebrtc.
namespace pelmar {

// Throws when a description holds a candidate that is malformed or relayed.
inline void sdp_ice_candidate_filter(std::string_view sdp) {
  for (const auto piece : sdp | std::views::split('\n')) {
    std::string_view line(piece.begin(), piece.end());
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("a=candidate:")) continue;
    const auto candidate = webrtc::IceCandidate::Create("", 0, line.substr(2));
    require(candidate != nullptr, "Invalid SDP ICE candidate");
    require(!candidate->candidate().is_relay(), "Relay video is disabled");
  }
}

}  // namespace pelmar
