#pragma once

#include <memory>

#include "display/mode_lease.h"
#include "video/screen/display_services.h"

namespace pelmar {

// A lease on a real display, through its DisplayModeLease.
class SystemDisplayLease final : public DisplayLease {
 public:
  explicit SystemDisplayLease(std::unique_ptr<DisplayModeLease> lease) : lease_(std::move(lease)) {}

  SessionRaster raster() const override;
  ModeRestore restore() override;
  FitOutcome fit(const DisplayFitRequest& request) override;
  bool reapplyFit(const DisplayFitState& fit) override;
  DisplayModeLease& mode() { return *lease_; }

 private:
  std::unique_ptr<DisplayModeLease> lease_;
};

// The lease behind a screen's DisplayLease, or null when the screen holds none of these.
DisplayModeLease* mode_lease_of(DisplayLease* lease);

// This PC's displays as Windows has them.
std::shared_ptr<DisplayServices> make_system_displays();

}  // namespace pelmar
