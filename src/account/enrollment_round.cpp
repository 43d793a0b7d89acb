#include "account/enrollment_round.h"

namespace pelmar {

EnrollmentRoundStep enrollment_round_step(const EnrollmentRoundFacts& facts) {
  const bool late = lock_enrollment_late(facts.began, facts.now);
  if (facts.localOffer &&
      (facts.closeRequested || late || !facts.sharingActive || !facts.offerable())) {
    return EnrollmentRoundStep::closeOffer;
  }
  if (!facts.localOffer && facts.localDesktopUsable()) return EnrollmentRoundStep::unlocked;
  if (late || !facts.sharingActive || facts.approvalExpired || !facts.offerable()) {
    return EnrollmentRoundStep::giveUp;
  }
  return EnrollmentRoundStep::serve;
}

}  // namespace pelmar
