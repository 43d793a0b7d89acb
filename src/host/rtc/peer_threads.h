#pragma once

#include <memory>
#include <mutex>

#include "host/session_view.h"

namespace webrtc {
class Thread;
}

namespace pelmar {

// A session's three WebRTC threads, and the ways onto "Windows peer".
class PeerThreads final : public TaskQueue {
 public:
  PeerThreads();
  ~PeerThreads() override;

  // `life` guards every posted task, and has to last until `stop`.
  void start(SessionLifecycle& life);
  // Not from one of the three. Tasks that have not run are dropped.
  void stop();

  void post(std::function<void()> task, Microseconds delay = {}) override;
  // Waits, and passes an exception on. Does nothing after `stop`.
  void call(const std::function<void()>& task);

  webrtc::Thread& network() { return *networkThread_; }
  webrtc::Thread& media() { return *mediaThread_; }
  webrtc::Thread& peer() { return *peerThread_; }

 private:
  const std::unique_ptr<webrtc::Thread> networkThread_;
  const std::unique_ptr<webrtc::Thread> mediaThread_;
  const std::unique_ptr<webrtc::Thread> peerThread_;
  std::mutex lock_;
  // Null while the threads are not running.
  SessionLifecycle* life_ = nullptr;
};

}  // namespace pelmar
