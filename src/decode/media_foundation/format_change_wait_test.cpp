/*
 * Checks the waiting rules around an output format change: changed starts a wait, delivered ends
 * it, and in between asksUnannounced grants a single ask once kAnnouncementWait has passed. That
 * ask also earns one excuse for a refusal, which excusesRefusal uses up. Times are passed in as
 * arguments, so the tests move through the wait without sleeping.
 */
#include "decode/media_foundation/format_change_wait.h"

#include "base/testing.h"

namespace pelmar {
namespace {

constexpr TimePoint kChange{Seconds(10)};
constexpr auto kWait = FormatChangeWait::kAnnouncementWait;

TEST(FormatChangeWait, AnAnnouncedOutputIsNeverAskedForUnannounced) {
  FormatChangeWait wait;
  EXPECT_FALSE(wait.asksUnannounced(kChange));
  wait.changed(kChange);
  EXPECT_TRUE(wait.awaitsAnnouncement());
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait - Milliseconds(1)));
  wait.delivered();
  EXPECT_FALSE(wait.awaitsAnnouncement());
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait * 10));
  // Outside a change E_UNEXPECTED is the program's fault.
  EXPECT_FALSE(wait.excusesRefusal());
}

TEST(FormatChangeWait, AnUnannouncedOutputIsAskedForOnceAndAStaleAnnouncementIsExcusedOnce) {
  FormatChangeWait wait;
  wait.changed(kChange);
  // The limit is inclusive: exactly kWait after the change is late enough, one millisecond earlier
  // is not.
  EXPECT_TRUE(wait.asksUnannounced(kChange + kWait));
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait * 2));
  wait.delivered();
  EXPECT_TRUE(wait.excusesRefusal());
  EXPECT_FALSE(wait.excusesRefusal());
}

TEST(FormatChangeWait, OneThatRefusesTheUnannouncedAskIsWaitedForWithoutAskingAgain) {
  FormatChangeWait wait;
  wait.changed(kChange);
  ASSERT_TRUE(wait.asksUnannounced(kChange + kWait));
  // The refusal uses up the excuse but does not end the wait, because the picture is still owed.
  EXPECT_TRUE(wait.excusesRefusal());
  EXPECT_TRUE(wait.awaitsAnnouncement());
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait * 10));
  EXPECT_FALSE(wait.excusesRefusal());
  // Its announcement then brings the output, and the next refusal is a fault again.
  wait.delivered();
  EXPECT_FALSE(wait.excusesRefusal());
}

TEST(FormatChangeWait, CountsTheChangesSinceTheLastOutput) {
  FormatChangeWait wait;
  EXPECT_EQ(wait.changed(kChange), 1);
  EXPECT_EQ(wait.changed(kChange), 2);
  wait.delivered();
  EXPECT_EQ(wait.changed(kChange), 1);
  // A second change restarts the wait for the announcement.
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait - Milliseconds(1)));
  EXPECT_EQ(wait.changed(kChange + kWait), 2);
  EXPECT_FALSE(wait.asksUnannounced(kChange + kWait * 2 - Milliseconds(1)));
  // Counted from the first change, the ask would already have been due at kChange + kWait.
  EXPECT_TRUE(wait.asksUnannounced(kChange + kWait * 2));
}

}  // namespace
}  // namespace pelmar
