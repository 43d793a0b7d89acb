#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "video/screen_host.h"

namespace pelmar {

// The viewer's display-fit or video requests: each kind answers and runs its own.
class DeferredRequestKind {
 public:
  virtual void runDeferred(const Json& request) = 0;
  virtual void answerDeferred(const Json& request, std::string_view status,
                              std::string_view result) = 0;

 protected:
  ~DeferredRequestKind() = default;
};

// Holds back the one request, of either kind, that arrives too soon after a change of the display
// or of the stream, until the display has settled. Peer thread only.
class DeferredRequest {
 public:
  static constexpr Microseconds kSpacing{500'000};

  void noteChange(TimePoint now) { lastChange_ = now; }
  // Moves the last change forward by the part of a pause that came after it.
  void discountPause(TimePoint pausedAt, TimePoint now) {
    if (lastChange_) *lastChange_ += now - std::max(*lastChange_, pausedAt);
  }

  // How long a request that arrives now must wait; empty when it may run at once.
  std::optional<Microseconds> delay(TimePoint now) const {
    if (!lastChange_ || now - *lastChange_ >= kSpacing) return std::nullopt;
    // Whole milliseconds, rounded up.
    return std::chrono::ceil<Milliseconds>(*lastChange_ + kSpacing - now);
  }

  // Keeps the request when it arrives too soon, in place of any other, and has `schedule` post
  // the replay after the rest of the spacing unless one is posted already. False when the
  // request may run now.
  bool deferDisplayRequest(TimePoint now, Json request, DeferredRequestKind& kind,
                           const std::function<void(Microseconds)>& schedule) {
    const auto wait = delay(now);
    if (!wait) return false;
    held_ = std::move(request);
    kind_ = &kind;
    if (!std::exchange(replayScheduled_, true)) schedule(*wait);
    return true;
  }

  // The same, with the replay posted to the peer thread.
  bool deferDisplayRequest(ScreenHost& host, const Json& request, DeferredRequestKind& kind) {
    return deferDisplayRequest(host.now(), request, kind, [this, &host](Microseconds delay) {
      host.post([this, &host] { runDeferredRequest(host.isLive()); }, delay);
    });
  }

  // The posted replay: runs the request that waits, if any, unless the session is ending.
  void runDeferredRequest(bool live) {
    replayScheduled_ = false;
    DeferredRequestKind* const kind = std::exchange(kind_, nullptr);
    const Json request = std::exchange(held_, nullptr);
    if (kind && !request.is_null() && live) kind->runDeferred(request);
  }

  // A newer request passed its gates, or the stream stops: the one that waits is superseded.
  void dropDeferredRequest() { cancel("superseded"); }

  // Answers the request that waits with status "cancelled" and `result`, as its own kind, and
  // forgets it.
  void cancel(std::string_view result) {
    DeferredRequestKind* const kind = std::exchange(kind_, nullptr);
    const Json request = std::exchange(held_, nullptr);
    if (kind && !request.is_null()) kind->answerDeferred(request, "cancelled", result);
  }

  // Null when none waits.
  const Json& request() const { return held_; }

 private:
  std::optional<TimePoint> lastChange_;
  Json held_;
  DeferredRequestKind* kind_ = nullptr;
  bool replayScheduled_ = false;
};

}  // namespace pelmar
