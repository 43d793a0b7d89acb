#include "account/enrollment_round.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Step = EnrollmentRoundStep;

const TimePoint kBegan{Seconds(1000)};

struct Round {
  const char* what;
  TimePoint now;
  bool localOffer = false;
  bool closeRequested = false;
  bool sharingActive = true;
  bool approvalExpired = false;
  bool offerable = true;
  bool desktopUsable = false;
  Step expected;
};

TEST(EnrollmentRound, EachRoundTakesTheFirstStepThatApplies) {
  const TimePoint justBefore = kBegan + Seconds(300) - Microseconds(1);
  const TimePoint atDeadline = kBegan + Seconds(300);
  const Round rounds[] = {
      {.what = "required, early", .now = kBegan, .expected = Step::serve},
      {.what = "required, just before 300 s", .now = justBefore, .expected = Step::serve},
      {.what = "required, at 300 s", .now = atDeadline, .expected = Step::giveUp},
      {.what = "required, sharing stopped",
       .now = kBegan,
       .sharingActive = false,
       .expected = Step::giveUp},
      {.what = "required, approval expired",
       .now = kBegan,
       .approvalExpired = true,
       .expected = Step::giveUp},
      {.what = "required, no longer offerable",
       .now = kBegan,
       .offerable = false,
       .expected = Step::giveUp},
      {.what = "required, unlocked at the PC",
       .now = atDeadline,
       .desktopUsable = true,
       .expected = Step::unlocked},
      {.what = "required, close ignored",
       .now = kBegan,
       .closeRequested = true,
       .expected = Step::serve},
      {.what = "local, early",
       .now = kBegan,
       .localOffer = true,
       .desktopUsable = true,
       .expected = Step::serve},
      {.what = "local, closed",
       .now = kBegan,
       .localOffer = true,
       .closeRequested = true,
       .desktopUsable = true,
       .expected = Step::closeOffer},
      {.what = "local, at 300 s",
       .now = atDeadline,
       .localOffer = true,
       .desktopUsable = true,
       .expected = Step::closeOffer},
      {.what = "local, sharing stopped",
       .now = kBegan,
       .localOffer = true,
       .sharingActive = false,
       .desktopUsable = true,
       .expected = Step::closeOffer},
      {.what = "local, no longer offerable",
       .now = kBegan,
       .localOffer = true,
       .offerable = false,
       .desktopUsable = true,
       .expected = Step::closeOffer},
      // The session's approval binds the user at the PC too.
      {.what = "local, approval expired",
       .now = kBegan,
       .localOffer = true,
       .approvalExpired = true,
       .desktopUsable = true,
       .expected = Step::giveUp},
  };
  for (const Round& round : rounds) {
    const Step step = enrollment_round_step({
        .began = kBegan,
        .now = round.now,
        .localOffer = round.localOffer,
        .closeRequested = round.closeRequested,
        .sharingActive = round.sharingActive,
        .approvalExpired = round.approvalExpired,
        .offerable = [&round] { return round.offerable; },
        .localDesktopUsable = [&round] { return round.desktopUsable; },
    });
    EXPECT_EQ(step, round.expected) << round.what;
  }
}

}  // namespace
}  // namespace pelmar
