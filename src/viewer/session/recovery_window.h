#pragma once

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>

#include "base/clock.h"

namespace pelmar {

// How long a lost connection may take to come back. The host's ICE restart extends that once.
class RecoveryWindow {
 public:
  // True when the connection had been lost.
  bool clear() {
    restartAt_.reset();
    return std::exchange(disconnectedAt_, std::nullopt).has_value();
  }

  // True when the loss is news.
  bool noteLoss(TimePoint now) {
    if (disconnectedAt_) return false;
    disconnectedAt_ = now;
    if (restartAt_ && now - *restartAt_ >= kLength) restartAt_.reset();
    return true;
  }

  // True when the offer restarts ICE, and that counts.
  bool noteIceCredentials(std::string_view sdp, TimePoint now, bool everConnected) {
    const std::string_view fragment = usernameFragment(sdp);
    if (fragment.empty() || fragment == fragment_) return false;
    const bool first = std::exchange(fragment_, fragment).empty();
    if (first || !everConnected || (disconnectedAt_ && (restartAt_ || expired(now)))) return false;
    restartAt_ = now;
    return true;
  }

  bool expired(TimePoint now) const {
    return disconnectedAt_ &&
           now - std::max(*disconnectedAt_, restartAt_.value_or(*disconnectedAt_)) >= kLength;
  }
  bool sawRestart() const { return restartAt_.has_value(); }

 private:
  static constexpr Seconds kLength{8};

  static std::string_view usernameFragment(std::string_view sdp) {
    constexpr std::string_view kPrefix = "a=ice-ufrag:";
    for (const auto piece : sdp | std::views::split('\n')) {
      std::string_view line(piece.begin(), piece.end());
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with(kPrefix)) return line.substr(kPrefix.size());
    }
    return {};
  }

  std::string fragment_;
  std::optional<TimePoint> disconnectedAt_;
  std::optional<TimePoint> restartAt_;
};

}  // namespace pelmar
