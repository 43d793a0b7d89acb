#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/trace_event_store.h"

namespace pelmar {

class AccountStore;
class HTTP;

// One report for the upload thread. The header block carries the access token.
struct ReportJob {
  enum class Kind { version, diagnostics };

  Kind kind = Kind::version;
  std::string key;
  std::string body;
  std::wstring headers;
};

// Sends the version report and the trace snapshots on a thread of its own, so that a slow report
// never holds up the account thread, which decides what to send in `tick`. One report at a time.
class ReportUploader {
 public:
  // Returns the HTTP status, or 0 for any failure.
  using Send = std::function<int(const ReportJob&)>;

  // Throws a system error when the thread cannot start.
  explicit ReportUploader(Send send);
  ReportUploader();
  // Waits for a request that is under way.
  ~ReportUploader();
  ReportUploader(const ReportUploader&) = delete;
  ReportUploader& operator=(const ReportUploader&) = delete;

  // One report step of the account thread. Never throws.
  void tick(HTTP& http, AccountStore& store, const std::string& version, TimePoint now);

  bool busy() const;

 private:
  void run(std::stop_token stop);
  void place(ReportJob job);

  const Send send_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string pendingAck_;
  std::string lastKey_;
  TimePoint nextVersionAt_{};
  Seconds versionBackoff_{60};
  std::optional<ReportJob> job_;
  std::optional<TraceSnapshot> jobSnapshot_;
  bool inFlight_ = false;
  std::jthread thread_;
};

// The report's body: {"build", "version"}, where the build is what follows the last ".".
std::string version_report_body(const std::string& version);

// The diagnostics document of one snapshot.
Json report_events_batch(const TraceSnapshot& snapshot, const std::string& build);

// The one HTTPS request of a report. A version report counts as 200 only when the service echoes
// it.
int send_report(const ReportJob& job);

}  // namespace pelmar
