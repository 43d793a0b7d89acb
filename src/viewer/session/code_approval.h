#pragma once

#include "base/clock.h"
#include "viewer/rtc/viewer_rtc.h"

namespace pelmar {

// The time a Mac reached by its code gives its owner to let this viewer in. The first report of a
// connection on its way uses it up, and the time-out for connecting counts again from then.
class CodeApproval {
 public:
  // A lifetime of zero asks for no approval.
  CodeApproval(TimePoint start, Microseconds lifetime)
      : start_(start),
        deadline_(lifetime == Microseconds{} ? TimePoint{} : start + lifetime),
        connectingSince_(start) {}

  bool pending() const { return deadline_ != TimePoint{}; }
  bool expired(TimePoint now) const { return pending() && (now < start_ || now >= deadline_); }

  // False when the connection came outside the approval's time.
  bool admit(ViewerRTC::State report, TimePoint now) {
    if (report != ViewerRTC::State::connecting && report != ViewerRTC::State::connected) {
      return true;
    }
    if (expired(now)) return false;
    if (pending()) {
      deadline_ = {};
      connectingSince_ = now;
    }
    return true;
  }

  TimePoint connectingSince() const { return connectingSince_; }

 private:
  TimePoint start_;
  // Zero once none is pending.
  TimePoint deadline_;
  TimePoint connectingSince_;
};

}  // namespace pelmar
