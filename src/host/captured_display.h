#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pelmar {

// Windows hands a display's name on to other monitors as they come and go.
enum class DisplayIdentityCheck { same, unreadable, changed };

// The display that the viewer sees and controls.
struct CapturedDisplay {
  std::wstring deviceName;
  // What the viewer knows it by.
  std::uint32_t id = 1;
  // In virtual-screen pixels.
  RECT rect{};
  HMONITOR monitor = nullptr;
  // Compares the monitors now behind the name with those at the start of the capture. Empty when
  // those could not be read.
  std::function<DisplayIdentityCheck()> checkIdentity;
};

}  // namespace pelmar
