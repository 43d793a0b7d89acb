#include "host/rtc/peer_threads.h"

#include "base/error.h"
#include "rtc_base/thread.h"

namespace pelmar {

PeerThreads::PeerThreads()
    : network_(webrtc::Thread::CreateWithSocketServer()),
      media_(webrtc::Thread::Create()),
      peer_(webrtc::Thread::Create()) {
  network_->SetName("Windows network", nullptr);
  media_->SetName("Windows media", nullptr);
  peer_->SetName("Windows peer", nullptr);
}

PeerThreads::~PeerThreads() = default;

void PeerThreads::start(SessionLifecycle& life) {
  require(network_->Start() && media_->Start() && peer_->Start(),
          "WebRTC thread initialization failed");
  const std::scoped_lock lock(lock_);
  life_ = &life;
}

void PeerThreads::stop() {
  {
    const std::scoped_lock lock(lock_);
    life_ = nullptr;
  }
  peer_->Stop();
  media_->Stop();
  network_->Stop();
}

void PeerThreads::post(std::function<void()> task, Microseconds delay) {
  const std::scoped_lock lock(lock_);
  if (!life_) return;
  auto guarded = [life = life_, task = std::move(task)] { life->guard(task); };
  if (delay == Microseconds::zero()) {
    peer_->PostTask(std::move(guarded));
  } else {
    peer_->PostDelayedTask(std::move(guarded), webrtc::TimeDelta::Micros(delay.count()));
  }
}

void PeerThreads::call(const std::function<void()>& task) {
  std::exception_ptr failure;
  peer_->BlockingCall([&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pelmar
