#include "base/trace.h"

#include <gmock/gmock.h>

#include <sstream>
#include <thread>

#include "base/trace_event_store.h"

namespace pelmar {
namespace {

using enum ConnectionEvent;

TEST(EventRouting, DependsOnTheValueToo) {
  struct Case {
    int event, value;
    bool history, persist, store, snapshot;
  };
  for (const Case& c :
       {Case{13, 2, false, false, true, true}, Case{13, 1, true, true, true, true},
        Case{11, 3, true, false, true, true}, Case{11, 4, true, true, true, true},
        Case{171, 0, true, false, false, false}, Case{171, 1, true, true, false, false},
        Case{177, 0, false, false, true, false}, Case{106, 0, true, true, false, false},
        Case{54, 0, false, false, false, false}, Case{186, 0, true, false, true, false}}) {
    const EventRouting got = route_event(static_cast<ConnectionEvent>(c.event), c.value);
    EXPECT_EQ(std::tie(got.history, got.persist, got.store, got.snapshot),
              std::tie(c.history, c.persist, c.store, c.snapshot))
        << c.event << " " << c.value;
  }
  // A type without an event, on purpose.
  // NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange)
  EXPECT_EQ(trace_event_name(static_cast<ConnectionEvent>(177)), "unknown");
}

TEST(ConnectionHistory, SkipsRepeatsAndKeepsTheNewest) {
  ConnectionHistory history;
  EXPECT_TRUE(history.record(17, {3}, 5000));
  EXPECT_FALSE(history.record(17, {3}, 5999));
  EXPECT_TRUE(history.record(17, {3}, 6000));
  for (int number = 0; number < 95; ++number) history.record(1, {number}, 7000);
  EXPECT_EQ(history.ring().size(), 96u);
  EXPECT_EQ(history.ring().front().timeMs, 6000);
}

TEST(ConnectionHistory, WritesTagsAndActivity) {
  ConnectionHistory history;
  history.setEnvironment({1, 2, 3, 4}, 22631);
  history.record(-1, {0xFFFFFFFF}, 10);
  history.record(-2, {7}, 11);
  history.recordActivity(5, 12);
  history.recordActivity(2, 13);
  std::ostringstream text;
  history.write(text);
  EXPECT_EQ(text.str(),
            "V1 22631 1 2 3 4 4294967295 7\n10 -1 4294967295 0 0 0 0 0\n11 -2 7 0 0 0 0 0\n"
            "13 -8 2 1 2 0 0 0\n");
}

std::string text_of(const ConnectionHistory& history) {
  std::ostringstream text;
  history.write(text);
  return text.str();
}

// What the log copy reads, the history and its failure file, cannot change while it reads.
TEST(ConnectionHistory, StaysAsItIsWhileItIsRead) {
  std::thread recorder;
  std::string before;
  std::string during;
  read_connection_history([&](const ConnectionHistory& history) {
    before = text_of(history);
    recorder = std::thread(
        [] { record_connection_event(HistoryKind::connectionFailure, {9}, /*persist=*/true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    during = text_of(history);
  });
  recorder.join();
  EXPECT_EQ(during, before);
  EXPECT_NE(text_of(connection_history()), before);
}

TEST(TraceEventStore, SnapshotsAFailureWithItsAftermathForItsOwnerOnly) {
  TraceEventStore store;
  store.record(signalFailure, 0, 500);
  store.setOwner("a");
  store.record(accepted, 0, 1000);
  store.record(signalFailure, 0, 2000);
  store.record(peerStopped, 0, 3500);
  store.record(signalFailure, 0, 61'999);
  EXPECT_FALSE(store.takeDue(3499));
  EXPECT_EQ(store.takeDue(3500).value().events.size(), 3u);
  EXPECT_FALSE(store.takeDue(100'000));

  store.record(signalFailure, 0, 62'000);
  store.setOwner("b");
  EXPECT_FALSE(store.takeDue(100'000));
}

TEST(TraceEventStore, RetriesSixTimesWithGrowingWaits) {
  TraceEventStore store;
  store.setOwner("a");
  store.record(accountFailure, 0, 1);
  std::int64_t now = 0;
  for (const std::int64_t wait : {1501, 30'000, 60'000, 120'000, 240'000, 480'000}) {
    EXPECT_FALSE(store.takeDue(now + wait - 1));
    now += wait;
    ReportBackoff::record(store, store.takeDue(now).value(), 503, now);
  }
  EXPECT_FALSE(store.takeDue(now + 3'600'000));
}

}  // namespace
}  // namespace pelmar
