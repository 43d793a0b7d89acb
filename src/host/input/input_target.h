#pragma once

#include "host/captured_display.h"
#include "host/host_system.h"

namespace pelmar {

// The numbers are traced.
enum class TargetStatus {
  valid = 0,
  monitorGone = 1,
  identityUnreadable = 2,
  identityChanged = 3,
  sizeChanged = 4,
  outsideDesktop = 5,
};

bool rect_contains(const VirtualDesktopBounds& bounds, const RECT& rect);

// Watches that the display which input aims at is still the one that the viewer sees. Under the
// injector's lock.
class InputTarget {
 public:
  InputTarget(const HostSystem& system, CapturedDisplay display);

  // Asks Windows only after a display change, or when the last answer has grown old.
  TargetStatus check(const VirtualDesktopBounds& bounds);

  TargetStatus status() const { return status_; }
  // Follows the monitor when it is moved.
  const RECT& rect() const { return display_.rect; }
  bool sizeChanged() const { return sizeChanged_; }

 private:
  TargetStatus locate(bool displaysChanged, TimePoint now, RECT& rect);
  TargetStatus judge(const RECT& rect, const VirtualDesktopBounds& bounds);

  const HostSystem* system_;
  CapturedDisplay display_;
  TargetStatus status_ = TargetStatus::valid;
  bool sizeChanged_ = false;
  std::uint64_t displayChangesSeen_ = 0;
  TimePoint nextCheckAt_;
  TimePoint nextIdentityCheckAt_;
};

}  // namespace pelmar
