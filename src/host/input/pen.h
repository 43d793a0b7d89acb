#pragma once

#include "host/host_system.h"
#include "protocol/input_message.h"

namespace pelmar {

// The viewer's stylus. The device exists only while the pen hovers or draws. Under the injector's
// lock.
class Pen {
 public:
  explicit Pen(HostSystem& system) : system_(system) {}

  // False for a sample that is malformed, out of turn or refused by Windows.
  bool injectPen(const Json& value, InputKind kind, POINT pixel);
  void dropPen();
  bool inContact() const { return inContact_; }

 private:
  HostSystem& system_;
  std::unique_ptr<PenDevice> device_;
  bool inContact_ = false;
};

}  // namespace pelmar
