#include "setup/setup_logs.h"

#include <windows.h>

#include <array>
#include <format>
#include <fstream>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"

namespace pelmar {
namespace {

// Each log starts again empty once it has grown this large.
constexpr std::uint64_t kLogRestartBytes = 65'536;
constexpr std::streamoff kRecentTailBytes = 1'024;
constexpr std::size_t kShortestRecord = 13;
constexpr std::size_t kLongestRecord = 255;
constexpr std::string_view kRecordStart = "Pelmar setup ";

constexpr std::array<const char*, 18> kStageTexts = {
    "none",        "shared-folder",    "downloads",      "resolve-folder", "open-folder",
    "folder-info", "receive-write",    "save-shared",    "save-receiving", "read-startup",
    "executable",  "register-startup", "remove-startup", "save-startup",   "verify-startup",
    "worker",      "save-settings",    "read-folders"};
constexpr std::array<const char*, 9> kReasonTexts = {
    "none",           "system",          "unsupported-drive", "linked-path", "invalid-folder",
    "changed-folder", "missing-startup", "different-startup", "unexpected"};

template <std::size_t N>
const char* text_of_index(const std::array<const char*, N>& texts, std::uint32_t index) {
  return index < N ? texts[index] : "unknown";
}

bool cancelled(std::uint32_t code) {
  return code == 1223 || code == 1602 || code == 0x800704C7 || code == 0x80070642;
}

const char* component_reason(SetupComponent component, std::uint32_t code) {
  if (component == SetupComponent::display && code >= 28001 && code <= 28007) {
    static constexpr std::array<const char*, 7> kDisplayReasons = {"foreign_registry",
                                                                   "foreign_device",
                                                                   "preflight_failed",
                                                                   "package_validation_failed",
                                                                   "component_files_failed",
                                                                   "driver_staging_failed",
                                                                   "service_configuration_failed"};
    return kDisplayReasons[code - 28001];
  }
  if (code == 0) return "not_detected";
  return cancelled(code) ? "cancelled" : "installer_error";
}

const char* component_name(SetupComponent component) {
  switch (component) {
    case SetupComponent::gamepad:
      return "gamepad";
    case SetupComponent::display:
      return "display";
    default:
      return "admin";
  }
}

void append_setup_log(const wchar_t* name, std::string_view text) noexcept {
  ignore_failure([&] {
    const Path folder = app_data_folder();
    if (!folder.empty()) append_to_log(folder / name, text, kLogRestartBytes);
  });
}

}  // namespace

std::string setup_failure_text(const SetupFailure& failure) {
  return std::format("stage={} reason={} code={} component={}",
                     text_of_index(kStageTexts, static_cast<std::uint32_t>(failure.stage)),
                     text_of_index(kReasonTexts, static_cast<std::uint32_t>(failure.reason)),
                     failure.code, failure.component);
}

SetupDiagnostics::SetupDiagnostics(const ReadinessChecklist& checklist)
    : filesState(static_cast<std::int32_t>(checklist.shared.state)),
      receivingState(static_cast<std::int32_t>(checklist.receive.state)),
      startupState(static_cast<std::int32_t>(checklist.login.state)),
      filesFailure(checklist.shared.failure),
      receivingFailure(checklist.receive.failure),
      startupFailure(checklist.login.failure) {}

std::string SetupDiagnostics::stateText() const {
  return "Pelmar Windows optional setup v1\nfiles state=" + std::to_string(filesState) + " " +
         setup_failure_text(filesFailure) + "\nreceiving state=" + std::to_string(receivingState) +
         " " + setup_failure_text(receivingFailure) +
         "\nstartup state=" + std::to_string(startupState) + " " +
         setup_failure_text(startupFailure) + "\n";
}

void SetupDiagnostics::write() const noexcept {
  ignore_failure([&] {
    append_setup_log(
        L"setup-diagnostics.log",
        std::format("{} pid={}\n", unix_milliseconds(), GetCurrentProcessId()) + stateText());
  });
}

void write_setup_diagnostics(const SetupDiagnostics& snapshot) noexcept { snapshot.write(); }

std::string component_setup_record(SetupComponent component, std::uint32_t code,
                                   std::string_view step, std::int64_t unixSeconds) {
  return std::format("Pelmar setup utc_epoch={} component={} stage={} reason={} code={}",
                     unixSeconds, component_name(component), step,
                     component_reason(component, code), code);
}

std::string component_setup_record(SetupComponent component, std::uint32_t code,
                                   std::string_view step) {
  return component_setup_record(component, code, step, unix_seconds());
}

void append_component_setup_log(std::string_view line) noexcept {
  ignore_failure([&] { append_setup_log(L"component-setup.log", std::string(line) + "\n"); });
}

std::string read_recent_component_error() {
  const Path folder = app_data_folder();
  return folder.empty() ? std::string()
                        : read_recent_component_error(folder / L"component-setup.log");
}

std::string read_recent_component_error(const Path& log) {
  try {
    std::ifstream file(log, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const std::streamoff size = file.tellg();
    if (size < 0) return {};
    file.seekg(size > kRecentTailBytes ? size - kRecentTailBytes : 0);
    std::string kept;
    for (std::string line; std::getline(file, line);) {
      if (line.ends_with('\r')) line.pop_back();
      if (line.size() < kShortestRecord || line.size() > kLongestRecord) continue;
      if (line.starts_with(kRecordStart)) kept = std::move(line);
    }
    return kept;
  } catch (...) {
    return {};
  }
}

}  // namespace pelmar
