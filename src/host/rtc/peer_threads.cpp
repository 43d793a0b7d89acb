#include "host/rtc/peer_threads.h"

#include "base/error.h"
#include "rtc_base/thread.h"

namespace pelmar {

PeerThreads::PeerThreads()
    : networkThread_(webrtc::Thread::CreateWithSocketServer()),
      mediaThread_(webrtc::Thread::Create()),
      peerThread_(webrtc::Thread::Create()) {
  networkThread_->SetName("Windows network", nullptr);
  mediaThread_->SetName("Windows media", nullptr);
  peerThread_->SetName("Windows peer", nullptr);
}

PeerThreads::~PeerThreads() = default;

void PeerThreads::start(SessionLifecycle& life) {
  require(networkThread_->Start() && mediaThread_->Start() && peerThread_->Start(),
          "WebRTC thread initialization failed");
  const std::scoped_lock lock(lock_);
  life_ = &life;
}

void PeerThreads::stop() {
  {
    const std::scoped_lock lock(lock_);
    life_ = nullptr;
  }
  peerThread_->Stop();
  mediaThread_->Stop();
  networkThread_->Stop();
}

void PeerThreads::post(std::function<void()> task, Microseconds delay) {
  const std::scoped_lock lock(lock_);
  if (!life_) return;
  auto guarded = [life = life_, task = std::move(task)] { life->guard(task); };
  if (delay == Microseconds::zero()) {
    peerThread_->PostTask(std::move(guarded));
  } else {
    peerThread_->PostDelayedTask(std::move(guarded), webrtc::TimeDelta::Micros(delay.count()));
  }
}

void PeerThreads::call(const std::function<void()>& task) {
  std::exception_ptr failure;
  peerThread_->BlockingCall([&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pelmar
