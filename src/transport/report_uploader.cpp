/*
 * Reports the running version and batches of trace events to the service on a worker thread, so
 * that tick does not wait for the network. Each tick queues one job at most, with its headers
 * already signed, and sets inFlight_; run sends it without holding the lock and then clears the
 * flag. A version that is due goes ahead of diagnostics. Its acceptance comes back through
 * pendingAck_, and a later tick, not the worker, writes it to the store. The mutex guards what
 * both threads touch.
 */
#include "transport/report_uploader.h"

#include <windows.h>

#include <winhttp.h>

#include "base/crypto.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/trace.h"
#include "base/winhttp_handle.h"
#include "transport/account_store.h"
#include "transport/http.h"
#include "transport/service_connection.h"

namespace pelmar {
namespace {

constexpr Seconds kFirstVersionBackoff{60};
constexpr Seconds kLongestVersionBackoff{3600};
constexpr std::int64_t kTokenMarginSeconds = 30;
constexpr std::size_t kLongestDiagnosticsBody = 16'384;
constexpr int kTimeoutMs = 3'000;
constexpr const char* kVersionPath = "/v1/device-version";
constexpr const char* kDiagnosticsPath = "/v1/windows/diagnostics";

void wipe_headers(std::wstring& headers) { wipe(headers); }

}  // namespace

// The build is what follows the last dot: "1.4.208" gives "208", and a version without a dot is
// its own build.
std::string version_report_body(const std::string& version) {
  const std::size_t dot = version.rfind('.');
  const std::string build = dot == std::string::npos ? version : version.substr(dot + 1);
  return dump_json({{"build", build}, {"version", version}});
}

Json report_events_batch(const TraceSnapshot& snapshot, const std::string& build) {
  Json events = Json::array();
  for (const TraceEventRecord& event : snapshot.events) {
    events.push_back(
        {{"at", event.timeMs}, {"event", trace_event_name(event.type)}, {"value", event.value}});
  }
  return {{"build", build},
          {"events", std::move(events)},
          {"id", snapshot.id},
          {"occurredAt", snapshot.timeMs},
          {"schema", 1}};
}

// Gives the HTTP status, or 0 when there is no usable answer. It runs on the worker and so opens
// its own session, since HTTP belongs to the account thread.
int send_report(const ReportJob& job) {
  const std::wstring& host = deployment_settings().serviceHost;
  if (host.empty()) return 0;
  const WinHttpHandle session(WinHttpOpen(L"PelmarWindowsDiagnostics/1",
                                          WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session ||
      !WinHttpSetTimeouts(session.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs)) {
    return 0;
  }
  const WinHttpHandle connection(
      WinHttpConnect(session.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
  if (!connection) return 0;
  const bool version = job.kind == ReportJob::Kind::version;
  const WinHttpHandle request(WinHttpOpenRequest(
      connection.get(), L"POST", version ? L"/v1/device-version" : L"/v1/windows/diagnostics",
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request || !forbid_redirects(request.get())) return 0;
  // The job is const, so this is a second copy of the token, wiped here before any return; run
  // wipes the job's own.
  std::wstring headers = job.headers;
  const bool exchanged = exchange(request.get(), headers, job.body);
  wipe_headers(headers);
  if (!exchanged) return 0;
  const std::optional<int> status = response_status(request.get());
  if (!status) return 0;
  if (!version || *status != 200) return *status;
  try {
    // The service must echo exactly the report that it accepted.
    const Json echoed = parse_json(read_response_body(request.get()), kMaxResponseBytes);
    // Compares parsed values, so different spacing in the echo does not matter. A mismatch counts
    // as not sent, and the version is reported again later.
    return echoed == parse_json(job.body, kMaxResponseBytes) ? 200 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

ReportUploader::ReportUploader() : ReportUploader(send_report) {}

ReportUploader::ReportUploader(Send send)
    : send_(std::move(send)), thread_([this](std::stop_token stop) { run(stop); }) {}

ReportUploader::~ReportUploader() {
  thread_.request_stop();
  wake_.notify_all();
  // After the join no other thread uses job_, so the next line needs no lock. A job that was never
  // taken still holds a token in its headers.
  if (thread_.joinable()) thread_.join();
  if (job_) wipe_headers(job_->headers);
}

bool ReportUploader::busy() const {
  const std::lock_guard lock(mutex_);
  return inFlight_;
}

void ReportUploader::run(std::stop_token stop) {
  try {
    for (;;) {
      ReportJob job;
      std::optional<TraceSnapshot> snapshot;
      {
        std::unique_lock lock(mutex_);
        // On a stop request this returns false only if no job is waiting; one that is already
        // queued is still sent before the thread ends.
        if (!wake_.wait(lock, stop, [this] { return job_.has_value(); })) return;
        job = std::move(*job_);
        // A moved-from optional still has a value, so without the reset the next wait would return
        // at once with an emptied job.
        job_.reset();
        snapshot = std::exchange(jobSnapshot_, std::nullopt);
      }
      // A report that fails in any way counts as not sent, so that busy is always cleared and
      // the next report can follow.
      int status = 0;
      try {
        status = send_(job);
      } catch (...) {
        status = 0;
      }
      wipe_headers(job.headers);
      if (snapshot) {
        // Recorded before inFlight_ is cleared, so the next tick cannot ask for a due snapshot
        // until this result is known.
        ignore_failure([&] { ReportBackoff::record(*snapshot, status, unix_milliseconds()); });
      }
      const std::lock_guard lock(mutex_);
      // Only the key is handed back, because the store belongs to the thread that calls tick.
      if (job.kind == ReportJob::Kind::version && status == 200) pendingAck_ = job.key;
      inFlight_ = false;
    }
  } catch (...) {
    // Only waiting can fail here; reports then stop until the next sign-in.
  }
}

void ReportUploader::tick(HTTP& http, AccountStore& store, const std::string& version,
                          TimePoint now) {
  try {
    const bool credential = store.hasCredential();
    TraceEventStore::instance().setOwner(credential ? store.userId() + ':' + store.deviceId() : "");
    const std::optional<std::int64_t> expiresAt =
        json_int64(store.record().credential, "expiresAt");
    if (version.empty() || !credential || http.loginRequiredAgain() || !expiresAt ||
        *expiresAt <= http.now() + kTokenMarginSeconds) {
      return;
    }
    std::unique_lock lock(mutex_);
    if (inFlight_) return;
    const std::string key = store.userId() + ':' + store.deviceId() + ':' + version;
    // Another account, device or version may be reported at once, whatever delay the previous one
    // had built up.
    if (key != lastKey_) {
      lastKey_ = key;
      nextVersionAt_ = {};
      versionBackoff_ = kFirstVersionBackoff;
    }
    if (!pendingAck_.empty()) {
      // An acknowledgement for an earlier key is dropped, or it would mark the wrong version as
      // reported.
      if (pendingAck_ == key) {
        // A failed save keeps the value in memory; the next save writes it.
        ignore_failure(
            [&] { store.change([&](AccountRecord& r) { r.acknowledgedVersion = key; }); });
      }
      pendingAck_.clear();
    }
    if (key != store.record().acknowledgedVersion && now >= nextVersionAt_) {
      // The delay grows before the outcome is known, so a failure needs no handling of its own.
      // Unanswered tries come no sooner than 0, 60, 180 and 420 seconds after the first, and the
      // gap stops growing at an hour.
      nextVersionAt_ = now + versionBackoff_;
      versionBackoff_ = std::min(versionBackoff_ * 2, kLongestVersionBackoff);
      const std::string body = version_report_body(version);
      // The proof in the headers covers the hash of this body, so the job must carry the very same
      // text.
      job_ = ReportJob{ReportJob::Kind::version, key, body,
                       http.headers("POST", kVersionPath, body, Credentials::account)};
      inFlight_ = true;
      wake_.notify_all();
      return;
    }
    const std::int64_t nowMs = unix_milliseconds();
    // Reached also while a failed version report waits for its next try, so that failure does not
    // hold up the events.
    std::optional<TraceSnapshot> snapshot = TraceEventStore::instance().takeDue(nowMs);
    if (!snapshot) return;
    try {
      const std::string body = dump_json(report_events_batch(*snapshot, version));
      if (body.size() > kLongestDiagnosticsBody) {
        // Counts as refused by the service, without being sent, since the same events would be too
        // long again.
        ReportBackoff::record(*snapshot, 400, nowMs);
        return;
      }
      job_ = ReportJob{ReportJob::Kind::diagnostics, snapshot->id, body,
                       http.headers("POST", kDiagnosticsPath, body, Credentials::account)};
      // Moved only after the headers are built, because the handler below needs the snapshot if
      // that step throws.
      jobSnapshot_ = std::move(snapshot);
      inFlight_ = true;
      wake_.notify_all();
    } catch (...) {
      // The snapshot has already been taken, so a failure to build its report is recorded as not
      // sent.
      ReportBackoff::record(*snapshot, 0, nowMs);
    }
  } catch (...) {
    // The next step starts afresh.
  }
}

}  // namespace pelmar
