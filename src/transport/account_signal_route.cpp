#include "transport/account_signal_route.h"

#include "base/error.h"
#include "base/scope_exit.h"
#include "transport/errors.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxMessages = 128;
constexpr std::size_t kMaxQueuedBytes = 4'194'304;

}  // namespace

void AccountSignalRoute::queue_account_signal(const Json& message) {
  const std::size_t bytes = message.dump().size();
  const std::scoped_lock lock(mutex_);
  require(bytes <= kMaxSignalBytes && queue_.size() < kMaxMessages &&
              queuedBytes_ + bytes <= kMaxQueuedBytes,
          "Account signaling queue full");
  queue_.push_back({message, bytes});
  queuedBytes_ += bytes;
  try {
    flush();
  } catch (const AccountTransportError&) {
    socket_.reset();
  }
}

void AccountSignalRoute::attach(const std::shared_ptr<SignalSocket>& socket) {
  const std::scoped_lock lock(mutex_);
  socket_ = socket;
  ScopeExit detach([&] { socket_.reset(); });
  try {
    flush();
  } catch (const AccountTransportError&) {
    require(!socket->deliveryUncertain(), "Signal delivery uncertain");
    throw;
  }
  detach.dismiss();
}

void AccountSignalRoute::detachSocket() {
  const std::scoped_lock lock(mutex_);
  socket_.reset();
}

void AccountSignalRoute::flush() {
  while (socket_ && !queue_.empty()) {
    socket_->send(queue_.front().message, Transport::account);
    queuedBytes_ -= queue_.front().bytes;
    queue_.pop_front();
  }
}

}  // namespace pelmar
