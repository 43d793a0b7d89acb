#pragma once

#include <windows.h>

namespace stand_in {

// The virtual screen as the programs see it: Wine's, joined with the monitor that the scenario
// placed beside it (virtual_screen.cpp).
RECT virtual_screen();

}  // namespace stand_in
