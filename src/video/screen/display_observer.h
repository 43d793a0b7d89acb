#pragma once

#include "video/screen/screen_output.h"

namespace pelmar {

struct DisplayObservation {
  // Its name is empty when the display is not there.
  DisplayIdentity found;
  bool monitorAttachedWithoutDisplay = false;
  bool virtualDisplayPresent = false;
};

// Looks for a display on a thread of its own, because Windows can take seconds to answer while
// displays change. One look at a time runs in the process. Peer thread only.
class DisplayObserver {
 public:
  explicit DisplayObserver(std::shared_ptr<DisplayServices> displays)
      : displays_(std::move(displays)) {}

  // Gives the result of an earlier call with the same generation and purpose, or begins a look.
  // With `following`, a virtual display that is no longer needed is removed.
  std::optional<DisplayObservation> observeDisplay(const DisplayIdentity& display,
                                                   std::uint64_t generation, bool following);

 private:
  struct Look {
    std::uint64_t generation = 0;
    bool following = false;
    // Empty after a failure.
    std::optional<DisplayObservation> result;
    std::atomic<bool> done = false;
  };

  const std::shared_ptr<DisplayServices> displays_;
  std::shared_ptr<Look> look_;
};

}  // namespace pelmar
