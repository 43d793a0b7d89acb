#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

// The Korean/English input source of a Mac: the one toggle or query in flight, what the Mac said
// of the last, and the line the viewer shows of it. Requests and answers name this session and the
// epoch of the screen the Mac described last (null when none). Guarded by the session's mutex.
class MacInputSource {
 public:
  // Unanswered this long, a request is taken for one the Mac did not hear.
  static constexpr Seconds kNoAnswer{5};
  // A status older than this no longer says what the Mac types with.
  static constexpr Seconds kStatusAge{10};
  // How long the status line tells of a switch that failed.
  static constexpr Seconds kFailureHold{7};

  explicit MacInputSource(std::string sessionId) : sessionId_(std::move(sessionId)) {}

  // A message about to go out on the control channel. For a toggle or query of the input source,
  // its sequence, now pending; nothing when it does not name this session and screen. Zero for
  // any other message.
  std::optional<std::uint64_t> noteInputSourceRequest(const Json& message, const Json& description,
                                                      TimePoint now);
  // The request with this sequence did not go out.
  void notSent(std::uint64_t sequence);
  // The payload of a Mac's "inputSourceStatus". One that cannot be read, or that answers no
  // pending request, changes nothing.
  void receiveInputSourceStatus(const Json& status, const Json& description, TimePoint now);

  // A request the Mac leaves unanswered, then a status grown old, else the last status.
  std::wstring line(TimePoint now) const;
  // Whether the status line tells of a switch that failed.
  bool failureShown(TimePoint now) const { return now < failureUntil_; }
  std::uint64_t pending() const { return pending_; }

 private:
  const std::string sessionId_;
  // Zero when none.
  std::uint64_t pending_ = 0;
  TimePoint failureUntil_{};
  // When the pending request was first made, or its last toggle.
  TimePoint toggledAt_{};
  // Of the last status that succeeded; zero when none.
  TimePoint statusAt_{};
  std::wstring text_;
};

}  // namespace pelmar
