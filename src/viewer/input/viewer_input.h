#pragma once

#include <functional>

#include "base/clock.h"
#include "protocol/channel_message.h"

namespace pelmar {

// Stamps and sends the viewer's input messages. UI thread.
class ViewerInput {
 public:
  using Sender = std::function<bool(std::string_view label, const Json&)>;

  ViewerInput(std::string sessionId, Sender send)
      : sessionId_(std::move(sessionId)), send_(std::move(send)) {}

  // The host judges a message's age by its own clock, which each new description tells.
  void updateHost(const Json& description, std::int64_t nowUnixMs) {
    epoch_ = description.at("geometry").at("epoch");
    const auto hostTimeMs = description.at("hostTimestampMS").get<std::int64_t>();
    if (std::exchange(hostTimeMs_, hostTimeMs) != hostTimeMs) {
      clockOffsetMs_ = hostTimeMs - nowUnixMs;
    }
  }

  bool sendHeartbeat(bool soundRequested, bool soundReady) {
    return sendInput("heartbeat", {{"remoteAudioPlaybackRequested", soundRequested},
                                   {"remoteAudioPlaybackReady", soundRequested && soundReady},
                                   {"acceptsHostPointer", true},
                                   {"acceptsHostCursor", true}});
  }

 private:
  bool sendInput(std::string_view kind, Json payload) {
    payload.update({{"sessionID", sessionId_},
                    {"epoch", epoch_},
                    {"sequence", ++sequence_},
                    {"createdAtMS", unix_milliseconds() + clockOffsetMs_},
                    {"kind", kind}});
    return send_(kControlLabel, channel_message("input", std::move(payload)));
  }

  const std::string sessionId_;
  const Sender send_;
  std::string epoch_;
  std::int64_t hostTimeMs_ = 0;
  std::int64_t clockOffsetMs_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace pelmar
