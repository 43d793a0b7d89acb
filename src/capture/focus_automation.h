#pragma once

#include <windows.h>

#include <ole2.h>
#include <uiautomationclient.h>

#include <optional>

#include "base/com.h"
#include "capture/text_focus_probe.h"

namespace pelmar {

// Asks UI Automation about the keyboard focus. For one thread, inside its COM apartment.
class FocusAutomation {
 public:
  // Empty on a secure desktop and on any failure.
  TextFocusSnapshot probe(const TextFocusQuery& query);

 private:
  bool start();
  std::optional<bool> isUnderPoint(IUIAutomationElement& focused, POINT point) const;

  ComPtr<IUIAutomation2> automation_;
  ComPtr<IUIAutomationCacheRequest> cacheRequest_;
  // Starting is tried once.
  std::optional<bool> started_;
};

}  // namespace pelmar
