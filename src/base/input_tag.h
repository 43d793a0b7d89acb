#pragma once

#include <cstdint>

namespace pelmar {

// Marks every keyboard and mouse event that this program injects (in dwExtraInfo), so that its own
// low-level hooks can tell them from what somebody does at the PC.
constexpr std::uint32_t kInjectedInputTag = 0x504C'4D52;

}  // namespace pelmar
