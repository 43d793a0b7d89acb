#pragma once

#include "base/clock.h"

namespace pelmar {

// Decides when to ask the host for a key frame. Decode thread only.
class KeyFramePacer {
 public:
  struct Need {
    bool waitingForKeyFrame = false;
    // The stream has just broken off.
    bool discontinuity = false;
    // The window wonders whether its picture is still current, and nothing new is on its way.
    bool staleCheck = false;
  };

  explicit KeyFramePacer(TimePoint now) : decodedAt_(now) {}

  void recordDecodedFrame(TimePoint now) { decodedAt_ = now; }

  // A yes counts as a request made.
  bool shouldRequest(Need need, TimePoint now) {
    const bool stale = need.staleCheck && now - decodedAt_ >= kStaleAfter;
    if (!need.waitingForKeyFrame && !stale) return false;
    if (now - requestedAt_ < (need.discontinuity ? kUrgentInterval : kInterval)) return false;
    requestedAt_ = now;
    return true;
  }

  static constexpr Milliseconds kInterval{1000};

 private:
  static constexpr Milliseconds kUrgentInterval{250};
  static constexpr Milliseconds kStaleAfter{500};

  TimePoint decodedAt_;
  TimePoint requestedAt_;
};

}  // namespace pelmar
