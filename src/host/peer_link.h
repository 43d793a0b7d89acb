#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/channel_set.h"

namespace pelmar {

// The WebRTC connection, as the session sees it. Peer thread only, but for the candidate counts.
class PeerLink {
 public:
  virtual ~PeerLink() = default;

  // Throws the plan's failure.
  virtual std::unique_ptr<DataLink> openChannel(const ChannelPlan& plan) = 0;
  // Only sets `enabled` when the track exists.
  virtual void addAudioTrack(bool enabled) = 0;
  virtual void enableAudioTrack(bool enabled) = 0;

  virtual bool answered() const = 0;
  // Whether the last offer is answered and no other is being made.
  virtual bool canRestartIce() const = 0;
  virtual void offer(bool iceRestart) = 0;

  virtual void publishMappedCandidates() = 0;
  // `onRoute` gets the id of the candidate pair in use, on the peer thread, unless the connection
  // was restarted or closed meanwhile.
  virtual void requestSelectedRoute(std::function<void(std::string)> onRoute) = 0;
  virtual void superviseFirstAttempt(TimePoint now) = 0;
  // Records them the first time that it is called.
  virtual void reportCandidateCounts() = 0;
};

}  // namespace pelmar
