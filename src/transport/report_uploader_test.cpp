/*
 * Drives ReportUploader with a fake send that records its jobs on the upload thread. Times given
 * to tick are made up, so a minute or an hour of back-off passes without waiting; what needs real
 * time is the hand-over between the threads, which settle waits for. A result reaches the account
 * record by way of a later tick, so the tests tick once more before they look at
 * acknowledgedVersion. The last test checks the two documents on their own, without an uploader.
 */
#include "transport/report_uploader.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/trace.h"
#include "transport/account_store.h"
#include "transport/http.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Starts signed in for another 3600 s with no version acknowledged, so the first tick has
// something to report. Each test holds its uploader as a local, so the upload thread is joined
// before the members it writes to are destroyed.
class ReportUploaderTest : public testing::Test {
 protected:
  ReportUploaderTest() : http_(store_) {
    store_.change([&](AccountRecord& record) {
      record.credential = {{"userId", "me"},
                           {"accessToken", "token-123"},
                           {"refreshToken", "r"},
                           {"expiresAt", http_.now() + 3600}};
      record.acknowledgedVersion.clear();
    });
  }
  // Leaves no credential behind in the record, since other tests count on a new store being signed
  // out.
  ~ReportUploaderTest() override {
    store_.change([](AccountRecord& record) { record.credential = nullptr; });
  }

  // Runs on the upload thread, hence the lock and the atomic status. The status is read at the
  // moment of sending, so a test must set it before the tick that should see it.
  ReportUploader::Send fake() {
    return [this](const ReportJob& job) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(job);
      return status_.load();
    };
  }

  // Gives the upload thread 5000 sleeps of 1 ms before it fails. The assertion leaves only this
  // function, so the calling test still runs on.
  void settle(const ReportUploader& uploader) {
    for (int waited = 0; uploader.busy() && waited < 5000; ++waited) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(uploader.busy());
  }

  std::vector<ReportJob> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

  // Must stay before http_, which is built from it.
  AccountStore store_;
  HTTP http_;
  std::mutex mutex_;
  std::vector<ReportJob> sent_;
  std::atomic<int> status_ = 200;
};

TEST_F(ReportUploaderTest, ReportsTheVersionUntilTheServiceEchoesIt) {
  ReportUploader uploader(fake());
  const TimePoint start = monotonic_now();
  uploader.tick(http_, store_, "1.2.3.4", start);
  settle(uploader);
  ASSERT_EQ(sent().size(), 1u);
  const ReportJob job = sent()[0];
  EXPECT_EQ(job.kind, ReportJob::Kind::version);
  EXPECT_EQ(job.body, R"({"build":"4","version":"1.2.3.4"})");
  // User, device and version together make the key, so a change in one of them needs a new
  // acknowledgement.
  EXPECT_EQ(job.key, "me:" + store_.deviceId() + ":1.2.3.4");
  EXPECT_THAT(job.headers, testing::HasSubstr(L"Authorization: Bearer token-123"));

  // Sends nothing, but lets the account thread store the key of the echoed report.
  uploader.tick(http_, store_, "1.2.3.4", start + 1s);
  EXPECT_EQ(store_.record().acknowledgedVersion, job.key);
  // Even two hours later an acknowledged version is not sent again.
  uploader.tick(http_, store_, "1.2.3.4", start + 2h);
  settle(uploader);
  EXPECT_EQ(sent().size(), 1u);
}

// The pause doubles after a failure: reports go out at 0 s, 60 s and 60 + 120 = 180 s. The ticks
// at 59 s and 179 s come one second too early and send nothing.
TEST_F(ReportUploaderTest, BacksOffFromAMinuteToAnHour) {
  status_ = 0;
  ReportUploader uploader(fake());
  const TimePoint start = monotonic_now();
  TimePoint at = start;
  const auto tick = [&](Seconds after) {
    at = start + after;
    uploader.tick(http_, store_, "1.2.3.4", at);
    settle(uploader);
    return sent().size();
  };
  EXPECT_EQ(tick(0s), 1u);
  EXPECT_EQ(tick(59s), 1u);
  EXPECT_EQ(tick(60s), 2u);
  EXPECT_EQ(tick(179s), 2u);
  EXPECT_EQ(tick(180s), 3u);
  // A new version starts again at a minute.
  uploader.tick(http_, store_, "1.2.3.5", start + 181s);
  settle(uploader);
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(store_.record().acknowledgedVersion, "");
}

// An exception from send has to be caught on the upload thread, where it would otherwise end the
// program. It counts like a status of 0: busy falls back to false, and the retry comes 60 s later.
TEST_F(ReportUploaderTest, AReportThatFailsToSendLeavesTheUploaderFree) {
  std::atomic<int> calls = 0;
  ReportUploader uploader([&](const ReportJob&) -> int {
    if (calls++ == 0) throw std::runtime_error("no connection");
    return 200;
  });
  const TimePoint start = monotonic_now();
  uploader.tick(http_, store_, "1.2.3.4", start);
  settle(uploader);
  uploader.tick(http_, store_, "1.2.3.4", start + 60s);
  settle(uploader);
  EXPECT_EQ(calls, 2);
  uploader.tick(http_, store_, "1.2.3.4", start + 61s);
  EXPECT_EQ(store_.record().acknowledgedVersion, "me:" + store_.deviceId() + ":1.2.3.4");
}

TEST_F(ReportUploaderTest, ReportsNothingWithoutAFreshCredential) {
  ReportUploader uploader(fake());
  // With 30 s left the token no longer counts as fresh.
  store_.change([&](AccountRecord& record) { record.credential["expiresAt"] = http_.now() + 30; });
  uploader.tick(http_, store_, "1.2.3.4", monotonic_now());
  uploader.tick(http_, store_, "", monotonic_now());
  settle(uploader);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ReportUploaderTest, UploadsAFailureSnapshotOnceTheVersionIsAcknowledged) {
  ReportUploader uploader(fake());
  const TimePoint start = monotonic_now();
  uploader.tick(http_, store_, "1.2.3.4", start);
  settle(uploader);
  // Stores the acknowledgement first, as the snapshot is expected only after it.
  uploader.tick(http_, store_, "1.2.3.4", start);
  trace_event(ConnectionEvent::accountFailure, 7);
  // A snapshot waits a moment for what follows the failure.
  std::this_thread::sleep_for(1600ms);
  // Diagnostics are accepted with 204, where the version report got 200.
  status_ = 204;
  uploader.tick(http_, store_, "1.2.3.4", start);
  settle(uploader);
  ASSERT_EQ(sent().size(), 2u);
  const ReportJob report = sent()[1];
  EXPECT_EQ(report.kind, ReportJob::Kind::diagnostics);
  const Json body = Json::parse(report.body);
  // The key doubles as the document's id.
  EXPECT_EQ(body["id"], report.key);
  EXPECT_EQ(body["build"], "1.2.3.4");
  EXPECT_THAT(report.body, testing::HasSubstr(R"("event":"accountFailure","value":7)"));
  EXPECT_THAT(report.body, testing::Not(testing::HasSubstr("token-123")));
  // Accepted: the store holds nothing more to send.
  uploader.tick(http_, store_, "1.2.3.4", start);
  settle(uploader);
  EXPECT_EQ(sent().size(), 2u);
}

TEST(ReportDocuments, NameTheBuildAndEachEvent) {
  // Without a dot, the whole version is the build.
  EXPECT_EQ(version_report_body("7"), R"({"build":"7","version":"7"})");
  TraceSnapshot snapshot{.id = "ID", .timeMs = 5};
  // The expected text has its keys in alphabetical order, as the JSON library sorts them.
  EXPECT_EQ(dump_json(report_events_batch(snapshot, "1.2.3.4")),
            R"({"build":"1.2.3.4","events":[],"id":"ID","occurredAt":5,"schema":1})");
  snapshot.events.push_back({.timeMs = 4, .type = ConnectionEvent::lockEnrollOutcome, .value = 2});
  EXPECT_EQ(report_events_batch(snapshot, "b")["events"][0],
            Json({{"at", 4}, {"event", "lockEnrollOutcome"}, {"value", 2}}));
}

}  // namespace
}  // namespace pelmar
