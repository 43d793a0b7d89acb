#pragma once

#include "shell/entry/command_line.h"
#include "shell/features.h"

namespace pelmar {

// Plays the role to its end and returns the process's exit code. `showCommand` is wWinMain's.
int run_role(const role::Role& role, const Features& features, int showCommand) noexcept;

}  // namespace pelmar
