#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/video_packets.h"

namespace pelmar {

constexpr std::size_t kMaxVideoFragmentBytes = 16'384;

// The video bytes of one fragment of the host's stream, which begins with the stream's identity.
// Empty for a fragment of another stream, which may still have been on its way.
inline ByteSpan video_fragment_payload(std::string_view streamId, ByteSpan fragment, bool binary) {
  require(binary && fragment.size() > kOfferIdBytes && fragment.size() <= kMaxVideoFragmentBytes,
          "Invalid viewer video fragment");
  if (text_of(fragment.first(kOfferIdBytes)) != streamId) return {};
  return fragment.subspan(kOfferIdBytes);
}

}  // namespace pelmar
