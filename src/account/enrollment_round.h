#pragma once

#include <functional>

#include "base/clock.h"

namespace pelmar {

// How long an enrollment may take, from the prompt's showing or the first password request.
inline constexpr Seconds kLockEnrollmentWait{300};

inline bool lock_enrollment_late(TimePoint began, TimePoint now) {
  return now >= began + kLockEnrollmentWait;
}

// What one round of a shown enrollment prompt finds, in the order it looks.
struct EnrollmentRoundFacts {
  TimePoint began{};
  TimePoint now{};
  // Offered to the user at the PC, who may also say no.
  bool localOffer = false;
  bool closeRequested = false;
  // The PC is announced as a sharing host.
  bool sharingActive = true;
  bool approvalExpired = false;
  // Asked only where the answer matters: each reads the registry or the desktop.
  std::function<bool()> offerable;
  std::function<bool()> localDesktopUsable;
};

enum class EnrollmentRoundStep {
  // The local offer is withdrawn; the session goes on without it.
  closeOffer,
  // Somebody unlocked the PC at its keyboard.
  unlocked,
  // The enrollment was given up, and the session ends.
  giveUp,
  // The prompt's own events come next.
  serve,
};

EnrollmentRoundStep enrollment_round_step(const EnrollmentRoundFacts& facts);

}  // namespace pelmar
