#pragma once

#include <map>
#include <memory>
#include <vector>

#include "host/control_send_queue.h"
#include "host/session_view.h"
#include "protocol/channel_message.h"

namespace pelmar {

// In the order in which the host opens them.
enum class ChannelKind {
  realtimeVideo,
  reliableVideo,
  s2Video,
  control,
  pointer,
  clipboard,
  media,
  files
};

constexpr bool is_video(ChannelKind kind) { return kind < ChannelKind::control; }

struct ChannelPlan {
  ChannelKind kind;
  std::string_view label;
  // The session's failure when it cannot be created.
  const char* failure;
  bool ordered = true;
  std::optional<int> packetLifetimeMs;
  std::optional<int> maxRetransmits;
};

std::vector<ChannelPlan> channel_plans(const SessionFeatures& features);

// The channels that the host opened, and the one way to send the viewer a message. A viewer that
// stops taking them loses its session. Peer thread only.
class ChannelSet {
 public:
  ChannelSet(const HostSystem& system, SessionLifecycle& life) : system_(system), life_(life) {}

  DataLink& add(ChannelKind kind, std::unique_ptr<DataLink> link);
  void clear() { links_.clear(); }

  // Null when the session has no such channel.
  DataLink* find(ChannelKind kind) const;
  bool isOpen(ChannelKind kind) const;
  // The video channel opened last decides. True when there is none.
  bool isVideoOpen() const;
  // On the channels whose data is worth waiting for.
  bool hasUnsentData() const;

  // Dropped when the channel is not open.
  void send(ChannelKind kind, const Json& message);
  void sendControl(std::string_view kind, Json payload);

  void checkStall();
  void suspend() { sendQueue_.suspend(system_.now()); }
  void resume() { sendQueue_.resume(system_.now()); }

 private:
  const HostSystem& system_;
  SessionLifecycle& life_;
  std::map<ChannelKind, std::unique_ptr<DataLink>> links_;
  ControlSendQueue sendQueue_;
};

}  // namespace pelmar
