#include "setup/diagnostic_report.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <format>
#include <optional>
#include <sstream>

#include "base/connection_event.h"
#include "base/error.h"
#include "base/file.h"
#include "base/handles.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr std::size_t kMostRecords = 96;
constexpr std::int32_t kLowestType = -11;
// 185 and 186 are the lock enrollment events, which also enter the history.
constexpr std::int32_t kHighestType = 186;
constexpr std::uintmax_t kLargestSnapshotBytes = 32'768;
constexpr std::string_view kSnapshotSeparator = "\r\n--- saved diagnostic snapshot ---\r\n";

std::string hex8(std::int64_t value) {
  return std::format("{:08x}", static_cast<std::uint32_t>(value));
}
std::string hex(std::int64_t value) {
  return std::format("{:x}", static_cast<std::uint32_t>(value));
}
std::string measured(std::int64_t value) {
  return value < 0 ? "unmeasured" : std::to_string(value);
}

bool allowed_type(std::int32_t type) {
  return type >= kLowestType && type <= kHighestType && (type < 176 || type > 178);
}

std::string ice_counters(const char* name, const std::array<std::int64_t, 6>& v) {
  return std::format("{} session={} udp4={} udp6={} tcp4={} tcp6={} unknown={}", name, hex8(v[0]),
                     v[1], v[2], v[3], v[4], v[5]);
}

// The text of one record, or nothing when a value makes the whole report invalid.
std::optional<std::string> event_text(std::int32_t type, const std::array<std::int64_t, 6>& v) {
  switch (type) {
    case -1:
      return "host session=" + hex8(v[0]);
    case -2:
      return "viewer session=" + hex8(v[0]);
    case -3:
      return std::format("capture step={} hr=0x{} expected={}x{} actual={}x{}", v[0], hex(v[1]),
                         v[2], v[3], v[4], v[5]);
    case -4:
      return std::format("viewer_failure code={}", v[0]);
    case -5:
      return "viewer_request";
    case -6:
      return "first_frame";
    case -7:
      return std::format("encoder route={} codec={} result={} hr=0x{}", v[0],
                         v[1] != 0 ? "h264" : "hevc", v[2], hex(v[3]));
    case -8: {
      static constexpr std::array<const char*, 7> kNames = {
          "paused",   "control_unavailable", "screen_not_ready", "stale", "input_rejected",
          "accepted", "injection_error"};
      const std::uint64_t last = static_cast<std::uint64_t>(v[2]);
      if (last >= kNames.size()) return std::nullopt;
      return std::format("pointer_presses_received={} accepted={} last={}", v[0], v[1],
                         v[0] != 0 ? kNames[last] : "none");
    }
    case -9:
      return ice_counters("ice_outbound_requested", v);
    case -10:
      return ice_counters("ice_inbound_applied", v);
    case -11:
      return std::format(
          "ice_checks session={} pairs={} succeeded={} requestsSent={} responsesReceived={} "
          "requestsReceived={}",
          hex8(v[0]), measured(v[1]), measured(v[2]), measured(v[3]), measured(v[4]),
          measured(v[5]));
    case 171: {
      static constexpr std::array<const char*, 6> kSurfaces = {"ready",
                                                               "monitor_missing",
                                                               "no_active_target",
                                                               "capture_source_changed",
                                                               "capture_size_changed",
                                                               "outside_windows_desktop"};
      const std::uint32_t surface = static_cast<std::uint32_t>(v[0]);
      return std::string("pointer_surface=") +
             (surface < kSurfaces.size() ? kSurfaces[surface] : "unknown");
    }
    case 172:
      return std::string("display_recovery_attempt=") + (v[0] == 2   ? "owned_virtual"
                                                         : v[0] == 1 ? "same_output"
                                                                     : "unavailable");
    case 173:
      return "first_pointer_press_accepted_by_windows";
    default:
      return std::format("{} value={}", trace_event_name(static_cast<ConnectionEvent>(type)), v[0]);
  }
}

bool exhausted(std::istream& in) {
  in >> std::ws;
  return in.eof();
}

// The two session markers of a "V1" text.
bool has_session_marker(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  std::array<std::uint32_t, 7> numbers{};
  in >> word;
  for (std::uint32_t& number : numbers) in >> number;
  return in && (numbers[5] != 0 || numbers[6] != 0);
}

}  // namespace

std::string diagnostic_report(std::istream& in) {
  std::string word;
  std::uint32_t build = 0;
  std::array<std::uint32_t, 4> version{};
  std::uint32_t hostMarker = 0;
  std::uint32_t viewerMarker = 0;
  in >> word >> build >> version[0] >> version[1] >> version[2] >> version[3] >> hostMarker >>
      viewerMarker;
  if (!in || word != "V1") return {};

  std::string report = std::format("Pelmar {}.{}.{}.{} | Windows build {} | time=Unix ms UTC\r\n",
                                   version[0], version[1], version[2], version[3], build);
  if (hostMarker != 0) report += "last_host_session=" + hex8(hostMarker) + "\r\n";
  if (viewerMarker != 0) report += "last_viewer_session=" + hex8(viewerMarker) + "\r\n";
  if (exhausted(in)) return {};

  for (std::size_t count = 1;; ++count) {
    std::int64_t time = 0;
    std::int32_t type = 0;
    in >> time >> type;
    if (!in || !allowed_type(type)) return {};
    // The activity record follows a full ring.
    if (count > kMostRecords + 1 || (count == kMostRecords + 1 && type != -8)) return {};
    std::array<std::int64_t, 6> values{};
    for (std::int64_t& value : values) in >> value;
    if (!in) return {};
    const std::optional<std::string> text = event_text(type, values);
    if (!text) return {};
    report += std::to_string(time) + " " + *text + "\r\n";
    if (exhausted(in)) return report;
  }
}

std::string connection_log_text() {
  std::string text;
  ignore_failure([&] {
    const std::filesystem::path path = last_connection_failure_path();
    // Under the history's lock: a failure recorded meanwhile would otherwise be in the saved
    // snapshot but not in the live report, and the copied log would show it twice.
    read_connection_history([&](const ConnectionHistory& history) {
      std::ostringstream written;
      history.write(written);
      std::string live;
      if (has_session_marker(written.str())) {
        std::istringstream in(written.str());
        live = diagnostic_report(in);
      }
      text = live;
      std::error_code error;
      if (path.empty() || !std::filesystem::is_regular_file(path, error) ||
          std::filesystem::file_size(path, error) > kLargestSnapshotBytes || error) {
        return;
      }
      const Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) return;
      std::optional<Bytes> contents;
      ignore_failure([&] { contents = read_all(file, kLargestSnapshotBytes); });
      if (!contents) return;
      std::istringstream in{std::string(text_of(*contents))};
      const std::string saved = diagnostic_report(in);
      if (live.empty()) {
        text = saved;
      } else if (!saved.empty() && !live.starts_with(saved)) {
        text = live + std::string(kSnapshotSeparator) + saved;
      }
    });
  });
  return text;
}

}  // namespace pelmar
