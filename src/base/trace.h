#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/connection_event.h"
#include "base/connection_history.h"

// The process's diagnostics. Any thread may call; no two of their locks are ever held at once,
// and a sink that fails loses only that write.
namespace pelmar {

class TraceEventStore;

// Reports an event to the connection history, the store for uploads and connection-trace.log.
void trace_event(ConnectionEvent event, std::int32_t value = 0) noexcept;

// Adds a record to the history alone. With `persist` it rewrites last-connection-failure.dat.
void record_connection_event(HistoryKind kind, const HistoryPayload& payload,
                             bool persist = false) noexcept;

void record_viewer_activity(int kind) noexcept;

// Puts the program's version and the Windows build into the head of the history.
void record_trace_environment() noexcept;

// Writes "<Unix ms> pid=<process id> <text>" and a line feed to connection-trace.log.
void append_connection_trace_line(std::string_view text) noexcept;

// A copy of the history as it is now.
ConnectionHistory connection_history();

// Runs `read` under the lock that the recorder holds while it changes the history and rewrites
// last-connection-failure.dat, so that neither changes meanwhile. `read` must not trace.
void read_connection_history(const std::function<void(const ConnectionHistory&)>& read);

// Both are empty when the user has no local application data folder.
const std::filesystem::path& connection_trace_path();
std::filesystem::path last_connection_failure_path();

}  // namespace pelmar
