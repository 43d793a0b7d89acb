#pragma once

#include <windows.h>

#include "base/input_tag.h"

namespace pelmar {

inline INPUT mouse_record(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT record{.type = INPUT_MOUSE};
  record.mi = {
      .dx = dx, .dy = dy, .mouseData = data, .dwFlags = flags, .dwExtraInfo = kInjectedInputTag};
  return record;
}

inline INPUT key_record(WORD virtualKey, WORD scanCode, DWORD flags) {
  INPUT record{.type = INPUT_KEYBOARD};
  record.ki = {
      .wVk = virtualKey, .wScan = scanCode, .dwFlags = flags, .dwExtraInfo = kInjectedInputTag};
  return record;
}

}  // namespace pelmar
