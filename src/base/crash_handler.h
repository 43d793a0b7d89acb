#pragma once

namespace pelmar {

// Makes an unhandled exception leave its code and stack in crash-stack.txt, in the application's
// data folder. Windows' own crash handling still follows.
void install_crash_handler() noexcept;

}  // namespace pelmar
