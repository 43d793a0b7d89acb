#pragma once

#include "video/screen/screen_output.h"

namespace pelmar {

struct DisplayObservation {
  // Its name is empty when the display is not there.
  DisplayIdentity found;
  // A look with the mode, at a display that kept its name: its scale and size now.
  std::optional<DisplayFitState> fit;
  // The scale word of the fit remembered when the look began; empty without one.
  std::string fitWord;
  bool monitorAttachedWithoutDisplay = false;
  bool virtualDisplayPresent = false;
};

// What a look does besides finding the display again.
struct LookKind {
  bool operator==(const LookKind&) const = default;

  // Reads the display's scale and mode, measured against the fit remembered for it.
  bool withMode = false;
  // Removes a virtual display that is no longer needed.
  bool following = false;
};

// Looks for a display on a thread of its own, because Windows can take seconds to answer while
// displays change. One look at a time runs in the process. Peer thread only.
class DisplayObserver {
 public:
  explicit DisplayObserver(std::shared_ptr<DisplayServices> displays)
      : displays_(std::move(displays)) {}

  // Gives the result of an earlier call with the same generation and kind, or begins a look.
  std::optional<DisplayObservation> observeDisplay(
      const DisplayIdentity& display, std::uint64_t generation, LookKind kind,
      const std::optional<DisplayFitState>& remembered = std::nullopt);

 private:
  struct Look {
    std::uint64_t generation = 0;
    LookKind kind;
    // Empty after a failure.
    std::optional<DisplayObservation> result;
    std::atomic<bool> done = false;
  };

  const std::shared_ptr<DisplayServices> displays_;
  std::shared_ptr<Look> look_;
};

// The scale and size of a display that shows `state` and `mode`. The base percent is the
// remembered fit's while the display still has that fit's scale. Empty without a valid step range.
std::optional<DisplayFitState> observed_fit(const DisplayDpiState& state, const DEVMODEW& mode,
                                            const std::optional<DisplayFitState>& remembered);

}  // namespace pelmar
