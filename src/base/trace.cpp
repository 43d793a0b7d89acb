#include "base/trace.h"

#include <format>
#include <mutex>
#include <sstream>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "base/trace_event_store.h"

namespace pelmar {
namespace {

constexpr std::uint64_t kLogRestartBytes = 262'144;

Path make_connection_trace_path() {
  const Path folder = app_data_folder();
  return folder.empty() ? Path() : folder / L"connection-trace.log";
}

struct Sinks {
  const Path logPath = make_connection_trace_path();
  std::mutex logMutex;
  std::mutex historyMutex;
  ConnectionHistory history;
  TraceEventStore store;
};

// Never destroyed: detached threads may still trace while the process exits.
Sinks& sinks() {
  static auto* const instance = new Sinks;
  return *instance;
}

template <typename Function>
void with_history(Function change) noexcept {
  ignore_failure([&] {
    const std::scoped_lock lock(sinks().historyMutex);
    change(sinks().history);
  });
}

void write_failure_file(const ConnectionHistory& history) {
  const Path target = last_connection_failure_path();
  if (target.empty()) return;
  std::ostringstream text;
  history.write(text);
  std::filesystem::create_directories(target.parent_path());
  replace_file(target, bytes_of(text.view()), std::format(L".{}.tmp", GetCurrentProcessId()));
}

void record_in_history(std::int32_t type, const HistoryPayload& payload, bool persist) noexcept {
  with_history([&](ConnectionHistory& history) {
    if (history.record(type, payload, unix_milliseconds()) && persist) write_failure_file(history);
  });
}

}  // namespace

void trace_event(ConnectionEvent event, std::int32_t value) noexcept {
  const EventRouting routing = route_event(event, value);
  if (routing.history)
    record_in_history(static_cast<std::int32_t>(event), {value}, routing.persist);
  ignore_failure([&] { sinks().store.record(event, value, unix_milliseconds()); });
  ignore_failure([&] {
    append_connection_trace_line(std::format("{} value={}", trace_event_name(event), value));
  });
}

void record_connection_event(HistoryKind kind, const HistoryPayload& payload,
                             bool persist) noexcept {
  record_in_history(static_cast<std::int32_t>(kind), payload, persist);
}

void record_viewer_activity(int kind) noexcept {
  with_history(
      [&](ConnectionHistory& history) { history.recordActivity(kind, unix_milliseconds()); });
}

void record_trace_environment() noexcept {
  with_history([](ConnectionHistory& history) {
    history.setEnvironment(executable_version(), windows_build_number());
  });
}

void append_connection_trace_line(std::string_view text) noexcept {
  ignore_failure([&] {
    if (connection_trace_path().empty()) return;
    const std::scoped_lock lock(sinks().logMutex);
    append_to_log(connection_trace_path(),
                  std::format("{} pid={} {}\n", unix_milliseconds(), GetCurrentProcessId(), text),
                  kLogRestartBytes);
  });
}

ConnectionHistory connection_history() {
  const std::scoped_lock lock(sinks().historyMutex);
  return sinks().history;
}

void read_connection_history(const std::function<void(const ConnectionHistory&)>& read) {
  const std::scoped_lock lock(sinks().historyMutex);
  read(sinks().history);
}

TraceEventStore& TraceEventStore::instance() { return sinks().store; }

const Path& connection_trace_path() { return sinks().logPath; }

Path last_connection_failure_path() {
  const Path& log = connection_trace_path();
  return log.empty() ? Path() : log.parent_path() / L"last-connection-failure.dat";
}

}  // namespace pelmar
