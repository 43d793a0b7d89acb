/*
 * Runs an asynchronous WinHTTP WebSocket from its upgrade request to its close. WinHTTP's
 * notifications arrive in socket_status_callback, which copies them into the mutex-guarded queue;
 * the link takes them out singly during the handshake and in batches through waitForEvents
 * afterwards. Context and callback have to be set before upgrade sends anything, and a handle is
 * given up through close_and_wait, which blocks until WinHTTP has reported it closed.
 */
#include "transport/web_socket_link.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/scope_exit.h"
#include "base/trace.h"
#include "transport/errors.h"

namespace pelmar {
namespace {

// Applies to each wait on its own, so the two waits of a handshake may take up to 20 seconds
// together.
constexpr Seconds kLongestHandshakeStep{10};
constexpr DWORD kKeepAliveMs = 30'000;

}  // namespace

void throw_socket_failure(DWORD error, const char* message) {
  trace_event(ConnectionEvent::signalSocketTransportCode, static_cast<int>(error));
  throw AccountTransportError(message);
}

WebSocketLink::WebSocketLink(const std::string& path, const std::wstring& headers) {
  WinHttpHandle request = connection_.openRequest("GET", path);
  require(bool(request), "Cannot create account socket");
  require(forbid_redirects(request.get()) &&
              WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0),
          "Cannot configure account socket");
  // WinHTTP takes the address of the option's value, hence the variable. The callback turns this
  // value back into the link, so the link must stay at its address while a handle can still call
  // back.
  auto context = reinterpret_cast<DWORD_PTR>(this);
  require(WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
              WinHttpSetStatusCallback(request.get(), socket_status_callback,
                                       WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                       0) != WINHTTP_INVALID_STATUS_CALLBACK,
          "Cannot configure account callbacks");

  // From here on WinHTTP may call back, so no handle may outlive this object.
  const ScopeExit closeRequest([&] { close_and_wait(std::move(request)); });
  // A throwing constructor runs no destructor, so this guard closes a socket that upgrade had
  // already stored. Guards run in reverse order: the socket closes first, then the request. After
  // success only the request is closed.
  ScopeExit closeSocket([&] { close(); });
  upgrade(request.get(), headers);
  closeSocket.dismiss();
}

void WebSocketLink::upgrade(HINTERNET request, const std::wstring& headers) {
  const auto context = reinterpret_cast<DWORD_PTR>(this);
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                          WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    throw_socket_failure(GetLastError(), "Cannot send account socket request");
  }
  wait_for_status(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  if (!WinHttpReceiveResponse(request, nullptr)) {
    throw_socket_failure(GetLastError(), "Cannot receive account socket response");
  }
  wait_for_status(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);

  // A response without a readable status counts as 0 and is rejected like any other status that is
  // not 101.
  const int status = response_status(request).value_or(0);
  if (status != http_status::kSwitchingProtocols) {
    trace_event(ConnectionEvent::accountSocketRejected, status);
    throw SocketUpgradeRejected(status, response_retry_after(request));
  }
  socket_.reset(WinHttpWebSocketCompleteUpgrade(request, context));
  if (!socket_) throw_socket_failure(GetLastError(), "Account socket upgrade failed");
  DWORD interval = kKeepAliveMs;
  require(WinHttpSetOption(socket_.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval,
                           sizeof interval),
          "Socket keepalive unavailable");
}

// WinHTTP may also call this on the thread that is inside a WinHTTP call, so the link must make no
// such call while it holds the queue's mutex.
void CALLBACK socket_status_callback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                     void* details, DWORD detailBytes) noexcept {
  if (context == 0) return;
  WebSocketLink::Event event{status, handle};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // The details belong to WinHTTP and last only for this call, so they are copied. A read
      // completion of another size is not a WebSocket one and is dropped.
      if (!details || detailBytes != sizeof event.read) return;
      event.read = *static_cast<WINHTTP_WEB_SOCKET_STATUS*>(details);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // Without details the error stays 0, but the event is still queued so that a waiting
      // handshake ends.
      if (details && detailBytes >= sizeof(WINHTTP_ASYNC_RESULT)) {
        event.error = static_cast<WINHTTP_ASYNC_RESULT*>(details)->dwError;
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      break;
    default:
      return;
  }
  // The closing event lets the link end while this thread is still inside the unlock.
  const std::shared_ptr<WebSocketLink::EventQueue> queue =
      reinterpret_cast<WebSocketLink*>(context)->queue_;
  const std::scoped_lock lock(queue->mutex);
  queue->events.push_back(event);
  queue->changed.notify_all();
}

// Takes out one event, the first that has the status or reports a request error, and leaves the
// others queued in order.
void WebSocketLink::wait_for_status(DWORD status) {
  std::unique_lock lock(queue_->mutex);
  const auto find = [&] {
    return std::ranges::find_if(queue_->events, [&](const Event& event) {
      return event.status == status || event.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
    });
  };
  if (!queue_->changed.wait_for(lock, kLongestHandshakeStep,
                                [&] { return find() != queue_->events.end(); })) {
    throw AccountTransportError("Account socket timed out");
  }
  const Event event = *find();
  // The lock is still held, so this finds the same event that was just copied.
  queue_->events.erase(find());
  lock.unlock();
  if (event.status != status) throw_socket_failure(event.error, "Account socket request failed");
}

void WebSocketLink::close_and_wait(WinHttpHandle handle) {
  // Once the handle is closed its value serves only as a key to recognise its closing event.
  const HINTERNET closing = handle.get();
  if (!closing) return;
  handle.reset();
  std::unique_lock lock(queue_->mutex);
  // There is no time limit. The matching event is removed as it is found, and events of other
  // handles stay queued.
  queue_->changed.wait(lock, [&] {
    return std::erase_if(queue_->events, [&](const Event& event) {
             return event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING &&
                    event.handle == closing;
           }) > 0;
  });
}

// Moving leaves the member empty, so a second close, such as the destructor's after an explicit
// one, returns at once.
void WebSocketLink::close() { close_and_wait(std::move(socket_)); }

void WebSocketLink::startReceive(std::span<char> buffer) {
  // WebSocket calls return their error directly instead of through GetLastError. The byte count
  // and type are passed as null because they arrive later in the event's read member.
  if (const DWORD error = WinHttpWebSocketReceive(
          socket_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, nullptr)) {
    throw_socket_failure(error, "Account receive failed");
  }
}

void WebSocketLink::startSend(std::span<char> text) {
  if (const DWORD error =
          WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                               text.data(), static_cast<DWORD>(text.size()))) {
    throw_socket_failure(error, "Account send failed");
  }
}

std::deque<WebSocketLink::Event> WebSocketLink::waitForEvents(Milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  // The woken flag keeps a wake that came before the wait, and several wakes merge into one. A
  // time-out with nothing queued gives an empty result.
  queue_->changed.wait_for(lock, limit, [&] { return queue_->woken || !queue_->events.empty(); });
  queue_->woken = false;
  return std::exchange(queue_->events, {});
}

void WebSocketLink::wake() {
  const std::scoped_lock lock(queue_->mutex);
  queue_->woken = true;
  queue_->changed.notify_all();
}

std::uint16_t WebSocketLink::closeStatus() const {
  USHORT status = 0;
  std::array<BYTE, WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH> reason;
  DWORD length = 0;
  // The reason text is not used, but its buffer has the largest permitted size so that the query
  // has room. A failed query gives 0.
  const DWORD error = WinHttpWebSocketQueryCloseStatus(socket_.get(), &status, reason.data(),
                                                       reason.size(), &length);
  return error == ERROR_SUCCESS ? status : 0;
}

}  // namespace pelmar
