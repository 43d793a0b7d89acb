/*
 * Carries JSON messages over a WebSocket that a pump thread keeps going. send queues a text and
 * wakes the pump, which moves one message at a time into its own buffer and starts the transfer;
 * received pieces collect in the inbox until takeReceived fetches them. The queue, the inbox, the
 * count of unsent messages and the failure are shared under the pump's mutex. A failure ends the
 * pump for good, and the owner learns of it from its next calls.
 */
#include "transport/socket.h"

#include <array>
#include <optional>
#include <thread>

#include "base/error.h"
#include "transport/errors.h"
#include "transport/socket_inbox.h"
#include "transport/web_socket_link.h"

namespace pelmar {
namespace {

constexpr std::size_t kLargestMessageBound = 650'000;
constexpr std::size_t kMaxOutgoingMessages = 128;
// The pump looks at its send's clock and its stop request at least this often.
constexpr Milliseconds kLongestPumpWait{100};
}  // namespace

// Exactly kLongestSend still passes. With no send started there is nothing to check.
void SendTimer::check(TimePoint now) const {
  if (startedAt_ && now - *startedAt_ > kLongestSend) {
    throw AccountTransportError("Account signaling timed out");
  }
}

// Keeps one receive and at most one send going on a thread of its own.
class Socket::Pump {
 public:
  struct Failure {
    std::string text;
    bool transport = false;
    bool deliveryUncertain = false;
  };

  Pump(const std::string& path, const std::wstring& headers, std::size_t maxMessageBytes)
      : inbox(maxMessageBytes),
        link_(path, headers),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}

  void wake() { link_.wake(); }

  // Shared with the owner, under the mutex.
  mutable std::mutex mutex;
  std::condition_variable progressed;
  SocketInbox inbox;
  std::deque<std::string> outgoing;
  // Queued or in flight.
  std::size_t unsent = 0;
  std::optional<Failure> failure;
  std::optional<std::uint16_t> closeStatus;

 private:
  void run(const std::stop_token& stop) {
    // Cuts the wait for events short on a stop request, so that destroying the socket need not sit
    // it out.
    const std::stop_callback wakeOnStop(stop, [this] { wake(); });
    try {
      while (!stop.stop_requested()) {
        startTransfers();
        for (const WebSocketLink::Event& event : link_.waitForEvents(kLongestPumpWait))
          handle(event);
      }
    } catch (const std::exception& error) {
      // What fails once the owner has asked the pump to stop is the stop itself.
      if (!stop.stop_requested()) {
        const std::scoped_lock lock(mutex);
        // Anything queued or in flight at this point may not have arrived, hence the uncertain
        // delivery. The waiters are woken so that waitUntilSent does not run to its limit.
        failure = {error.what(), FailureFacts::of(error).transport, unsent > 0};
        progressed.notify_all();
      }
    }
    // Reached after a stop and after a failure alike.
    link_.close();
  }

  void startTransfers() {
    // Starts a receive unless one is under way; the exchange marks it as running in the same step.
    if (!std::exchange(receiving_, true)) link_.startReceive(receiveBuffer_);
    if (sending_.inFlight()) {
      // Runs on each turn of the pump, so a hung send is noticed even when no event arrives.
      sending_.check(monotonic_now());
    } else if (takeOutgoing()) {
      sending_.start(monotonic_now());
      link_.startSend(sendBuffer_);
    }
  }

  // The text moves to a member because WinHTTP reads the buffer until the write completes. A local
  // string would be gone by then.
  bool takeOutgoing() {
    const std::scoped_lock lock(mutex);
    if (outgoing.empty()) return false;
    sendBuffer_ = std::move(outgoing.front());
    outgoing.pop_front();
    return true;
  }

  void handle(const WebSocketLink::Event& event) {
    if (event.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      throw_socket_failure(event.error, "Account signaling disconnected");
    } else if (event.status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) {
      sending_.finish();
      const std::scoped_lock lock(mutex);
      --unsent;
      progressed.notify_all();
    } else if (event.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
      // The next turn may now start another receive. The bytes are taken out of receiveBuffer_
      // before that, as both happen on this thread.
      receiving_ = false;
      handleRead(event.read);
    }
  }

  // A fragment is added without ending the message. Close frames and binary data both end up at
  // the exception, which stops the pump.
  void handleRead(const WINHTTP_WEB_SOCKET_STATUS& read) {
    const bool endsMessage = read.eBufferType == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
    if (endsMessage || read.eBufferType == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) {
      const std::scoped_lock lock(mutex);
      inbox.add({receiveBuffer_.data(), read.dwBytesTransferred}, endsMessage);
      return;
    }
    if (read.eBufferType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      // Stored before the exception leads to failure being set, so an owner who sees the failure
      // can already read the close status.
      const std::uint16_t status = link_.closeStatus();
      const std::scoped_lock lock(mutex);
      closeStatus = status;
    }
    throw std::runtime_error("Account signaling closed");
  }

  std::array<char, 8192> receiveBuffer_{};
  bool receiving_ = false;
  std::string sendBuffer_;
  SendTimer sending_;
  WebSocketLink link_;
  // Stays the last member: the thread uses the others from its first moment, and it is stopped and
  // joined before they are destroyed.
  std::jthread thread_;
};

Socket::Socket(const std::string& path, const std::wstring& headers, std::size_t maxMessageBytes,
               Transport transport)
    : transport_(transport) {
  // Checked before a link or a thread exists.
  require(is_safe_path(path) && maxMessageBytes <= kLargestMessageBound, "Invalid signaling route");
  pump_ = std::make_unique<Pump>(path, headers, maxMessageBytes);
}

// Destroying the pump stops and joins its thread. Messages still queued are dropped, so call
// waitUntilSent first if they matter.
Socket::~Socket() = default;

void Socket::send(const Json& message, Transport transport) {
  std::string text = message.dump();
  require(transport == transport_ && text.size() <= kMaxSignalBytes,
          "Signal too large or wrong transport");
  {
    const std::scoped_lock lock(pump_->mutex);
    const auto& failure = pump_->failure;
    // Keeps the transport type, so that the caller can tell a lost connection from other failures.
    if (failure && failure->transport) throw AccountTransportError(failure->text);
    // The message in flight has already left the queue, so up to 129 can be unsent at once.
    require(!failure && pump_->outgoing.size() < kMaxOutgoingMessages,
            "Account signaling unavailable");
    pump_->outgoing.push_back(std::move(text));
    ++pump_->unsent;
  }
  pump_->wake();
}

// What arrived before a failure is handed out first; the failure is thrown once the inbox has
// nothing left to give.
std::vector<Json> Socket::takeReceived() {
  const std::scoped_lock lock(pump_->mutex);
  std::vector<Json> messages = pump_->inbox.take();
  const auto& failure = pump_->failure;
  if (!messages.empty() || !failure) return messages;
  if (failure->transport) throw AccountTransportError(failure->text);
  throw std::runtime_error(failure->text);
}

// Returns without a word in all three cases: everything sent, pump failed, or limit reached.
// deliveryUncertain speaks up only for the second.
void Socket::waitUntilSent(Milliseconds limit) {
  std::unique_lock lock(pump_->mutex);
  pump_->progressed.wait_for(lock, limit, [&] { return pump_->unsent == 0 || pump_->failure; });
}

bool Socket::isClosed() const {
  const std::scoped_lock lock(pump_->mutex);
  return pump_->closeStatus.has_value();
}

// 0 means that no close frame has come in.
std::uint16_t Socket::closeStatus() const {
  const std::scoped_lock lock(pump_->mutex);
  return pump_->closeStatus.value_or(0);
}

bool Socket::deliveryUncertain() const {
  const std::scoped_lock lock(pump_->mutex);
  return pump_->failure && pump_->failure->deliveryUncertain;
}

}  // namespace pelmar
