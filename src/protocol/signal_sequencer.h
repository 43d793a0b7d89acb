#pragma once

#include <map>
#include <vector>

#include "base/clock.h"
#include "protocol/signal_envelope.h"

namespace pelmar {

// Releases a sender's signals exactly once and in order. A failure changes nothing here, and ends
// the session's signalling. Not thread-safe.
class SignalSequencer {
 public:
  // The signals that this one makes deliverable; none while an earlier one is missing.
  std::vector<Signal> accept(OpenedSignal opened, TimePoint now);

  // Throws once a missing signal is overdue.
  void checkGap(TimePoint now) const;

 private:
  std::uint64_t lastAcceptedSequence_ = 0;
  std::map<std::uint64_t, OpenedSignal> pending_;
  std::size_t pendingBytes_ = 0;
  TimePoint gapStart_;
};

}  // namespace pelmar
