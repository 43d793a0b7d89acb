#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "viewer/session/mac_video.h"
#include "viewer/session/viewer_authentication.h"

namespace pelmar {

// The WebRTC connection to a host. The host offers and opens every channel; the picture arrives
// on one of them, and only the sound as RTP. A Mac's RTP video section is accepted and never
// decoded: its picture comes on its own route (`ViewerMacVideo`). Any thread but its own may call
// it.
class ViewerRTC {
 public:
  enum class State { connecting, connected, disconnected, closed };

  // All are called on the "Viewer session" thread, and none after close().
  struct Callbacks {
    std::function<void(const Json&)> owner;
    std::function<void(std::string_view label, const Json&)> control;
    // Of the video and file channels; video without the stream's identity.
    std::function<void(std::string_view label, ByteSpan)> channelBytes;
    std::function<void(const Json&)> videoDescription;
    std::function<void(State)> connectionState;
    // Once.
    std::function<void(const std::string&)> failed;
    std::function<void(const std::string& requestId)> requestLate;
    std::function<void()> requestsSettled;
    // A Mac's parameter sets and pictures.
    std::function<void(ReceiverPacket)> macPacket;
  };

  // `authentication` has to outlive this.
  // `mac` is the video route of a Mac host, and null for Windows.
  static std::unique_ptr<ViewerRTC> create(ViewerAuthentication& authentication,
                                           Callbacks callbacks, const Json& iceServers,
                                           std::shared_ptr<ViewerMacVideo> mac = nullptr);
  virtual ~ViewerRTC() = default;

  // These two wait for the connection's threads.
  virtual void close() = 0;
  virtual bool send(std::string_view label, const Json& message) = 0;

  virtual void receiveSignal(Json message) = 0;
  // A Mac host's signed document, with the service time in Unix seconds at which it arrived.
  virtual void receiveHostDocument(std::string document, std::int64_t receivedAt) = 0;
  // Sends the password to a locked Mac, unless `stillWanted` says otherwise. Waits.
  virtual bool submitMacUnlock(const std::string& password,
                               const std::function<bool()>& stillWanted) = 0;
  virtual void requestKeyframe(const std::string& streamId) = 0;
  virtual void setAudioPlayout(bool on) = 0;
  virtual void tick() = 0;
};

}  // namespace pelmar
