#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace pelmar {

// What the viewer last said about the PC's sound in its input heartbeats: whether it wants to
// hear the PC, whether its player is ready, and whether the PC's own speakers should fall silent
// meanwhile. Peer thread only.
class RemoteAudioRequest {
 public:
  struct Heartbeat {
    const Json& payload;
    bool fastLane = false;
    const std::string& sessionID;
    const std::string& epoch;
    std::int64_t nowMs = 0;
    // Input created before this is stale.
    std::int64_t floorMs = 0;
  };

  // Takes a heartbeat's wishes. True when something changed that the sound must follow.
  bool apply(const Heartbeat& heartbeat);

  bool playbackRequested() const { return playbackRequested_; }
  bool playbackReady() const { return playbackReady_; }
  bool isolationRequested() const { return isolationRequested_; }
  // The viewer has spoken of isolation once, so it understands the status report.
  bool isolationAnnounced() const { return isolationAnnounced_; }

  static constexpr std::int64_t kOldestMs = 2'000;
  static constexpr std::int64_t kEarliestAheadMs = 250;

 private:
  std::uint64_t lastSequence_ = 0;
  bool playbackRequested_ = false;
  bool playbackReady_ = false;
  bool isolationRequested_ = false;
  bool isolationAnnounced_ = false;
  std::string epoch_;
};

}  // namespace pelmar
