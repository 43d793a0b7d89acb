#include "protocol/signal_sequencer.h"

#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Seconds kLongestGap{10};
constexpr std::uint64_t kWindow = 64;
constexpr std::size_t kMaxPendingBytes = 1'048'576;

[[noreturn]] void reject(SignalRejection reason, const char* message) {
  trace_event(ConnectionEvent::signalRejected, reason);
  throw std::runtime_error(message);
}

}  // namespace

void SignalSequencer::checkGap(TimePoint now) const {
  if (!pending_.empty() && now - gapStart_ > kLongestGap) {
    reject(kGapTimedOut, "Account signal sequence gap timed out");
  }
}

std::vector<Signal> SignalSequencer::accept(OpenedSignal opened, TimePoint now) {
  checkGap(now);
  const std::uint64_t sequence = opened.sequence;
  if (sequence <= lastAcceptedSequence_ || pending_.contains(sequence)) {
    reject(kReplayed, "Signal replay rejected");
  }
  const std::uint64_t distance = sequence - lastAcceptedSequence_;
  if (distance > kWindow || pendingBytes_ + opened.bodyBytes > kMaxPendingBytes) {
    reject(kBeyondWindow, "Account signal reorder limit exceeded");
  }

  const bool hadGap = !pending_.empty();
  if (!hadGap) gapStart_ = now;
  if (distance != 1) trace_event(ConnectionEvent::signalReordered, static_cast<int>(distance));
  pendingBytes_ += opened.bodyBytes;
  pending_.emplace(sequence, std::move(opened));

  std::vector<Signal> ready;
  while (auto next = pending_.extract(lastAcceptedSequence_ + 1)) {
    pendingBytes_ -= next.mapped().bodyBytes;
    ready.push_back(std::move(next.mapped().signal));
    ++lastAcceptedSequence_;
  }
  if (hadGap && !ready.empty()) {
    trace_event(ConnectionEvent::signalOrderReleased, static_cast<int>(ready.size()));
  }
  return ready;
}

}  // namespace pelmar
