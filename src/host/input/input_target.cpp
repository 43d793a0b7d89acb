#include "host/input/input_target.h"

namespace pelmar {
namespace {

constexpr Milliseconds kValidCheckInterval{1000};
constexpr Milliseconds kInvalidCheckInterval{250};
constexpr Seconds kIdentityCheckInterval{3};

}  // namespace

bool rect_contains(const VirtualDesktopBounds& bounds, const RECT& rect) {
  return bounds.width >= 2 && bounds.height >= 2 && width_of(rect) >= 2 && height_of(rect) >= 2 &&
         rect.left >= bounds.x && rect.top >= bounds.y && rect.right <= bounds.x + bounds.width &&
         rect.bottom <= bounds.y + bounds.height;
}

InputTarget::InputTarget(const HostSystem& system, CapturedDisplay display)
    : system_(&system), display_(std::move(display)) {
  if (display_.deviceName.empty() || display_.monitor) return;
  if (const auto place = system.findMonitor(display_.deviceName)) display_.monitor = place->handle;
}

TargetStatus InputTarget::check(const VirtualDesktopBounds& bounds) {
  const std::uint64_t displayChanges = system_->displayChanges();
  const bool displaysChanged = displayChanges != displayChangesSeen_;
  const TimePoint now = system_->now();
  if (!displaysChanged && now < nextCheckAt_ &&
      (status_ != TargetStatus::valid || rect_contains(bounds, display_.rect))) {
    return status_;
  }

  RECT rect = display_.rect;
  status_ = locate(displaysChanged, now, rect);
  if (status_ == TargetStatus::valid) status_ = judge(rect, bounds);
  if (status_ == TargetStatus::valid) display_.rect = rect;
  displayChangesSeen_ = displayChanges;
  nextCheckAt_ =
      now + (status_ == TargetStatus::valid ? kValidCheckInterval : kInvalidCheckInterval);
  return status_;
}

TargetStatus InputTarget::locate(bool displaysChanged, TimePoint now, RECT& rect) {
  const auto monitorRect = system_->monitorRect(display_.monitor, display_.deviceName);
  if (monitorRect) rect = *monitorRect;
  if (!display_.checkIdentity) {
    return monitorRect || display_.deviceName.empty() ? TargetStatus::valid
                                                      : TargetStatus::monitorGone;
  }
  if (!displaysChanged && status_ == TargetStatus::valid && monitorRect &&
      now < nextIdentityCheckAt_) {
    return TargetStatus::valid;
  }

  nextIdentityCheckAt_ = now + kIdentityCheckInterval;
  const DisplayIdentityCheck identity = display_.checkIdentity();
  if (identity == DisplayIdentityCheck::unreadable) return TargetStatus::identityUnreadable;
  if (identity == DisplayIdentityCheck::changed) return TargetStatus::identityChanged;
  if (monitorRect) return TargetStatus::valid;

  // The same monitor may come back under a new handle.
  const auto place = system_->findMonitor(display_.deviceName);
  if (!place) return TargetStatus::monitorGone;
  display_.monitor = place->handle;
  rect = place->rect;
  return TargetStatus::valid;
}

TargetStatus InputTarget::judge(const RECT& rect, const VirtualDesktopBounds& bounds) {
  if (width_of(rect) < 2 || height_of(rect) < 2) return TargetStatus::monitorGone;
  if (width_of(rect) != width_of(display_.rect) || height_of(rect) != height_of(display_.rect)) {
    sizeChanged_ = true;
    return TargetStatus::sizeChanged;
  }
  return rect_contains(bounds, rect) ? TargetStatus::valid : TargetStatus::outsideDesktop;
}

}  // namespace pelmar
