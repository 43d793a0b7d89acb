#include "account/retry_windows.h"

#include "base/testing.h"

namespace pelmar {
namespace {

constexpr TimePoint kStart{Seconds(1000)};
constexpr Microseconds kTick{1};
constexpr FailureFacts kBroken{.transport = true};
constexpr FailureFacts kNotFound{.status = 404};

constexpr FailureFacts busy_for(int seconds) { return {.status = 503, .retryAfter = seconds}; }

template <typename Window>
bool first_due_at(const Window& window, TimePoint time) {
  return !window.due(time - kTick) && window.due(time);
}

bool renews_at(const SessionRenewal& renewal, ServiceTime time) {
  return !renewal.due(time - 1) && renewal.due(time);
}

TEST(PresenceBackoff, DoublesUpToFiveMinutesAndStartsOverAfterACapacityWait) {
  PresenceBackoff backoff;
  EXPECT_EQ(reconnect_delay(backoff), 3);
  for (const int delay : {3, 6, 12, 24, 48, 96, 192, 300, 300}) {
    backoff.recordFailure(kBroken);
    EXPECT_EQ(reconnect_delay(backoff), delay);
  }
  backoff.recordFailure(FailureFacts::of(AccountCapacityError(600)));
  EXPECT_TRUE(backoff.capacityExhausted);
  EXPECT_EQ(reconnect_delay(backoff), 600);

  backoff.recordFailure(kBroken);
  EXPECT_FALSE(backoff.capacityExhausted);
  EXPECT_EQ(reconnect_delay(backoff), 6);
}

TEST(SessionRenewal, RenewsHalfwayButWithinTwentySeconds) {
  for (const auto& [left, wait] : {std::pair{100, 20}, {30, 15}, {3, 1}, {1, 1}}) {
    EXPECT_TRUE(renews_at(SessionRenewal(1000 + left, 1000), 1000 + wait)) << left;
  }
  EXPECT_FAILS(SessionRenewal(1000, 1000), "Account session approval expired");
}

TEST(SessionRenewal, RetriesThreeTimesAndNeverPastTheExpiry) {
  SessionRenewal renewal(1100, 1000);
  for (const int wait : {3, 6, 12}) {
    renewal.retry(1020, 0);
    EXPECT_TRUE(renews_at(renewal, 1020 + wait));
  }
  EXPECT_FAILS(renewal.retry(1020, 0), "Account session renewal expired");

  renewal = SessionRenewal(1100, 1000);
  renewal.retry(1020, 500);
  EXPECT_TRUE(renews_at(renewal, 1100));
  EXPECT_FAILS(renewal.retry(1100, 0), "Account session renewal expired");
}

TEST(SignalRetryWindow, AllowsFourAttempts) {
  SignalRetryWindow window(kStart);
  TimePoint now = kStart;
  for (const int wait : {1, 2, 4, 8}) {
    ASSERT_TRUE(window.allow(now, kBroken));
    now += Seconds(wait);
    EXPECT_TRUE(first_due_at(window, now)) << wait;
  }
  EXPECT_FALSE(window.allow(now, kBroken));
}

TEST(SignalRetryWindow, RefusesWhatWouldNotHelpOrNotFitIntoThirtySeconds) {
  SignalRetryWindow window(kStart);
  EXPECT_FALSE(window.allow(kStart, kNotFound));
  EXPECT_FALSE(window.allow(kStart + Seconds(10), busy_for(20)));
  ASSERT_TRUE(window.allow(kStart + Seconds(9), busy_for(20)));
  EXPECT_TRUE(first_due_at(window, kStart + Seconds(29)));
  EXPECT_FALSE(window.due(kStart + Seconds(30)));
}

TEST(SessionReconnectWindow, AllowsTwoAttemptsWithinFortySeconds) {
  SessionReconnectWindow window;
  EXPECT_FALSE(window.allow(kStart, kStart, kNotFound));
  EXPECT_FALSE(window.allow(kStart, kStart, busy_for(40)));
  EXPECT_FALSE(window.allow(kStart + Seconds(39), kStart, kBroken));
  for (const int wait : {1, 2}) {
    ASSERT_TRUE(window.allow(kStart, kStart, kBroken));
    EXPECT_TRUE(first_due_at(window, kStart + Seconds(wait)));
  }
  EXPECT_FALSE(window.allow(kStart, kStart, kBroken));
}

TEST(ReleaseBackoff, KeepsTryingUnlessTheServiceRefusesForGood) {
  ReleaseBackoff backoff;
  for (const int wait : {2, 4, 8, 16, 30, 30}) {
    ASSERT_TRUE(backoff.retry(kStart, busy_for(0)));
    EXPECT_TRUE(first_due_at(backoff, kStart + Seconds(wait)));
  }
  ASSERT_TRUE(backoff.retry(kStart, busy_for(90)));
  EXPECT_TRUE(first_due_at(backoff, kStart + Seconds(90)));
  EXPECT_TRUE(backoff.retry(kStart, {.status = 401}));
  EXPECT_TRUE(backoff.retry(kStart, {}));
  EXPECT_FALSE(backoff.retry(kStart, kNotFound));
}

TEST(DeviceRefresh, IsRetriedThreeTimes) {
  EXPECT_EQ(device_refresh_time(1000, 1, kBroken), 1006);
  EXPECT_EQ(device_refresh_time(1000, 3, kBroken), 1024);
  EXPECT_EQ(device_refresh_time(1000, 1, busy_for(60)), 1060);
  EXPECT_EQ(device_refresh_time(1000, 4, kBroken), std::nullopt);
  EXPECT_EQ(device_refresh_time(1000, 1, kNotFound), std::nullopt);
}

}  // namespace
}  // namespace pelmar
