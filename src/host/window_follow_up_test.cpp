/*
 * Drives WindowFollowUp with a fake window and a hand-moved clock, so no real window or waiting is
 * involved. The fixture records the window, enlarges its monitor and arms the follow-up; the tests
 * then let time pass, with or without altering the window, and look at the placements.
 */
#include "host/window_follow_up.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr RECT kBefore{0, 0, 1280, 720};
constexpr RECT kAfter{0, 0, 1920, 1080};

// A game with an 8-pixel frame that covered its monitor until the monitor grew.
struct FollowUp : testing::Test {
  FollowUp() {
    followUp.record(L"DISPLAY1");
    window.monitor = kAfter;
    followUp.arm(now);
  }

  void pass(Milliseconds time) {
    for (const TimePoint end = now + time; now < end; now += 33ms) followUp.tick(now);
  }

  ForegroundInputState window{
      {.monitorName = L"DISPLAY1"}, {-8, -8, 1288, 728}, kBefore, kBefore, 96};
  std::vector<RECT> placed;
  TimePoint now;
  WindowFollowUp followUp{[this] { return window; },
                          [this](HWND, const RECT& rect) { return placed.push_back(rect), true; }};
};

TEST_F(FollowUp, TriesThreeTimesToCoverTheMonitorWithTheClientArea) {
  // The fake placement does not move the window, so the checks at 165, 528 and 891 ms place it
  // again and the fourth, at 1254 ms, gives up.
  pass(3s);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_TRUE(same_rect(placed[0], {-8, -8, 1928, 1088}));
}

TEST_F(FollowUp, StopsWhenTheUserTouchesThePc) {
  ++window.identity.lastInputTick;
  pass(3s);
  EXPECT_TRUE(placed.empty());
}

TEST_F(FollowUp, LeavesAWindowThatWasMovedAfterItSettled) {
  window.frame = window.client = kAfter;
  pass(300ms);
  window.frame = window.client = kBefore;
  pass(3s);
  EXPECT_TRUE(placed.empty());
}

}  // namespace
}  // namespace pelmar
