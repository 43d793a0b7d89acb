#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/json.h"

namespace pelmar {

class SignalSocket;

// Holds an account session's outgoing signals while it has no socket, and loses none when one
// breaks. Shared by the account thread and the peer's signal sender; locks before the socket does.
class AccountSignalRoute {
 public:
  void queue_account_signal(const Json& message);

  // Sends what is waiting.
  void attach(const std::shared_ptr<SignalSocket>& socket);
  void detachSocket();

 private:
  struct Entry {
    Json message;
    std::size_t bytes = 0;
  };

  void flush();

  std::mutex mutex_;
  std::shared_ptr<SignalSocket> socket_;
  std::deque<Entry> queue_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace pelmar
