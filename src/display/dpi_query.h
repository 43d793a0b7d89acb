#pragma once

#include <optional>
#include <string>

#include "display/dpi_state.h"

// Reading and setting a display's scale through Windows' relative steps. Any thread.
namespace pelmar {

// The state as Windows reports it, without any correction. Empty on failure, for a clone group
// and for a display without a monitor path.
std::optional<DisplayDpiState> read_display_dpi_state(const std::wstring& device);

// The same, but accepts the virtual display's over-range report when the monitor's effective DPI
// confirms its maximum step.
std::optional<DisplayDpiState> query_display_dpi_state(const std::wstring& device);

// Sends one relative step. True when Windows accepted it.
bool set_display_dpi_step(const DisplayDpiState& state, std::int32_t step);

// Sets a percent and waits until the display shows it.
bool apply_display_dpi_percent(const DisplayDpiState& state, std::int32_t percent);

}  // namespace pelmar
