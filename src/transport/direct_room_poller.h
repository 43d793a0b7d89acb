#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/direct_routes.h"
#include "transport/service_clock.h"

namespace pelmar {

class ServiceConnection;

// What a direct room serves: the viewer session of a Mac host, which it must not keep alive, and
// that session's document. Thread-safe.
class DirectRoomPeer {
 public:
  enum class Phase { connecting, live, over };

  virtual ~DirectRoomPeer() = default;
  virtual Phase phase() = 0;
  // Throws when the session cannot take it.
  virtual void queueDocument(std::string document, ServiceTime receivedAt) = 0;
  // The viewer's document to post; `established` once the session has been live.
  virtual std::string currentDocument(ServiceTime now, bool established) = 0;
  virtual bool hostAnswered() = 0;
  virtual void fail(const std::string& reason) = 0;
  // The room went to another viewer after this one had been live.
  virtual void noteOtherDeviceRequest() = 0;
  // The room's poller is gone: the viewer's document is dropped for good.
  virtual void closeDocument() = 0;
};

// Microseconds before the n-th retry: 0.5 s, 1 s, 2 s, then 5 s for each failure, at most 60 s.
std::int64_t direct_room_backoff(int failures);

// Takes the room socket's messages in order, hands each packet to `take` and returns the cursor
// after them. Throws "Invalid direct room reply" or "Invalid direct room cursor", which end the
// poller.
std::int64_t take_room_messages(const std::vector<Json>& messages, std::int64_t cursor,
                                const std::function<void(std::string)>& take);

// Posts the viewer's document into a Mac's room and takes in the host's, on a thread of its own,
// until the session is over. Destroying it stops the thread and closes the peer's document.
class DirectRoomPoller {
 public:
  // `lease` is set when the room came from a connection code.
  DirectRoomPoller(ServiceClock clock, const DirectAccess& room,
                   std::shared_ptr<DirectRoomPeer> peer, std::shared_ptr<CodeRoomLease> lease);
  ~DirectRoomPoller();
  DirectRoomPoller(const DirectRoomPoller&) = delete;
  DirectRoomPoller& operator=(const DirectRoomPoller&) = delete;

 private:
  void run(std::stop_token stop);
  // Posts the viewer's document. Throws APIError "Direct delivery refused", AccountTransportError
  // "Direct delivery interrupted" or "Invalid direct delivery response", and otherwise fails for
  // good.
  void deliver(const ServiceConnection& connection, const std::string& document) const;
  void wait(const std::stop_token& stop);

  const ServiceClock clock_;
  const DirectAccess room_;
  const std::shared_ptr<CodeRoomLease> lease_;
  const std::shared_ptr<DirectRoomPeer> peer_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace pelmar
