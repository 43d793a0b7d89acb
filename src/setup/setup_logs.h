#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/preparation.h"
#include "base/setup_error.h"

// The two plain-text setup logs in the application data folder: setup-diagnostics.log, a snapshot
// of the folder and startup preparation, and component-setup.log, one line per failed optional
// component. Their writers never fail visibly.
namespace pelmar {

enum class SetupComponent : std::uint32_t { gamepad = 0, display = 1, admin = 2 };

// "stage=... reason=... code=... component=...".
std::string setup_failure_text(const SetupFailure& failure);

// The three preparation states and their failures, as setup-diagnostics.log records them.
struct SetupDiagnostics {
  explicit SetupDiagnostics(const ReadinessChecklist& checklist);

  std::string stateText() const;
  // Appends a time-stamped entry to setup-diagnostics.log.
  void write() const noexcept;

  std::int32_t filesState = 0;
  std::int32_t receivingState = 0;
  std::int32_t startupState = 0;
  SetupFailure filesFailure;
  SetupFailure receivingFailure;
  SetupFailure startupFailure;
};

// The diagnostics writer's step, run on its own thread.
void write_setup_diagnostics(const SetupDiagnostics& snapshot) noexcept;

// "installer", "launch", "verify" or "setup" is the step.
std::string component_setup_record(SetupComponent component, std::uint32_t code,
                                   std::string_view step, std::int64_t unixSeconds);
std::string component_setup_record(SetupComponent component, std::uint32_t code,
                                   std::string_view step);

void append_component_setup_log(std::string_view line) noexcept;

// The last record line of component-setup.log, or empty.
std::string read_recent_component_error();

// The same, from any log file.
std::string read_recent_component_error(const Path& log);

}  // namespace pelmar
