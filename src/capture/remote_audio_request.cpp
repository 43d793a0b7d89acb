#include "capture/remote_audio_request.h"

#include <optional>

namespace pelmar {
namespace {

constexpr const char* kPlaybackRequested = "remoteAudioPlaybackRequested";
constexpr const char* kPlaybackReady = "remoteAudioPlaybackReady";
constexpr const char* kIsolationRequested = "windowsAudioOutputIsolationRequested";

// Absent and null both mean "no change"; any other type spoils the whole heartbeat.
bool wish_is_well_formed(const Json& payload, const char* key) {
  const Json* member = json_member(payload, key);
  return !member || member->is_null() || member->is_boolean();
}

}  // namespace

bool RemoteAudioRequest::apply(const Heartbeat& heartbeat) {
  const Json& payload = heartbeat.payload;
  if (heartbeat.fastLane || !payload.is_object() ||
      !json_string_equals(payload, "kind", "heartbeat") ||
      !json_string_equals(payload, "sessionID", heartbeat.sessionID) ||
      !json_string_equals(payload, "epoch", heartbeat.epoch)) {
    return false;
  }
  const std::optional<std::uint64_t> sequence = json_unsigned(payload, "sequence");
  const std::optional<std::int64_t> createdAt = json_int64(payload, "createdAtMS");
  if (!sequence || !createdAt) return false;
  const std::int64_t t = *createdAt;
  if (t <= 0 || t < heartbeat.floorMs || t < heartbeat.nowMs - kOldestMs ||
      t > heartbeat.nowMs + kEarliestAheadMs || *sequence == 0) {
    return false;
  }
  if (epoch_ == heartbeat.epoch && *sequence <= lastSequence_) return false;
  for (const char* key : {kPlaybackRequested, kPlaybackReady, kIsolationRequested}) {
    if (!wish_is_well_formed(payload, key)) return false;
  }

  const bool wasRequested = playbackRequested_;
  const bool wasInForce = playbackRequested_ && playbackReady_ && isolationRequested_;
  const bool wasAnnounced = isolationAnnounced_;
  // The viewer confirms that its player is ready once for each epoch.
  if (epoch_ != heartbeat.epoch) {
    epoch_ = heartbeat.epoch;
    playbackReady_ = false;
  }
  lastSequence_ = *sequence;
  if (const auto value = json_bool(payload, kPlaybackRequested)) playbackRequested_ = *value;
  if (const auto value = json_bool(payload, kPlaybackReady)) playbackReady_ = *value;
  if (const auto value = json_bool(payload, kIsolationRequested)) {
    isolationRequested_ = *value;
    isolationAnnounced_ = true;
  }
  if (!playbackRequested_) playbackReady_ = false;
  const bool inForce = playbackRequested_ && playbackReady_ && isolationRequested_;
  return wasRequested != playbackRequested_ || wasInForce != inForce ||
         wasAnnounced != isolationAnnounced_;
}

}  // namespace pelmar
