#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "setup/readiness.h"

// What the PC-preparation window decides, apart from its window: the component states, the page
// that shows them and the outcome of an installer run.
namespace pelmar {

enum class ComponentState : std::int32_t {
  OtherDisplayDriver = 0,
  Skipped = 1,
  Checking = 2,
  Missing = 3,
  Installed = 4,
  Installing = 5,
  Cancelled = 6,
  Failed = 7,
  RestartNeeded = 8,
};

constexpr int kGamepadComponent = 0;
constexpr int kDisplayComponent = 1;

struct OptionalSetupState {
  bool anyIn(std::initializer_list<ComponentState> wanted) const;
  // Some component is neither Installed nor Skipped.
  bool anyLeft() const;
  bool installerRuns() const { return running >= 0; }

  std::array<ComponentState, 2> states{ComponentState::Checking, ComponentState::Checking};
  std::array<bool, 2> selected{true, true};
  std::array<bool, 2> queued{false, false};
  int running = -1;
  bool checking = true;
};

// What page 10 shows for a state.
struct OptionalSetupView {
  std::wstring gamepad;
  std::wstring display;
  std::wstring installCaption;
  std::wstring description;
  bool canInstall = false;
  bool canRecheck = false;
  bool canInstallLater = false;
  bool canInstallGamepadManually = false;
};

std::wstring component_state_text(ComponentState state);
OptionalSetupView optional_setup_view(const OptionalSetupState& state);
std::wstring environment_summary(const ReadinessProbe& probe);

// The state that an installer's exit code leaves its component in.
ComponentState state_after_install(int component, std::uint32_t code, bool detected);

// Applies a check's findings; the component whose installer runs keeps its state.
void apply_check(OptionalSetupState& state, const std::array<bool, 2>& detected);

}  // namespace pelmar
