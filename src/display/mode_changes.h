#pragma once

#include <optional>

#include "base/clock.h"

namespace pelmar {

// When this process last asked Windows to change a display's mode, source size or custom
// display, so that a capture can tell a display that is taking up a new mode from one that
// refuses it for good. Any thread.
void note_display_mode_change();
std::optional<TimePoint> last_display_mode_change();

}  // namespace pelmar
