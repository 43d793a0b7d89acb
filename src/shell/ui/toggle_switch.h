#pragma once

#include "shell/ui/control_set.h"

namespace pelmar {

// Makes an automatic check box look like a switch. To keyboards and screen readers it stays a
// check box. The theme and the drawing must outlive the control.
void draw_as_switch(HWND box, const Theme& theme, const SmoothDrawing& drawing, ToggleStyle style);

}  // namespace pelmar
