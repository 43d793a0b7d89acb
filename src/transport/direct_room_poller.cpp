#include "transport/direct_room_poller.h"

#include <optional>

#include "base/crypto.h"
#include "base/error.h"
#include "base/trace.h"
#include "base/unicode.h"
#include "transport/errors.h"
#include "transport/service_connection.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr int kMaxUnansweredPosts = 10;
constexpr std::int64_t kResendMicroseconds = 1'000'000;
constexpr Milliseconds kPollInterval{100};
constexpr std::int64_t kLargestCursor = (std::int64_t{1} << 53) - 1;
constexpr std::uint16_t kTakenByAnotherViewer = 4001;

bool is_refusal(int status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

}  // namespace

std::int64_t direct_room_backoff(int failures) {
  if (failures <= 3) return 500'000LL << std::max(0, failures - 1);
  return std::min<std::int64_t>(std::int64_t{failures} * 5'000'000, 60'000'000);
}

std::int64_t take_room_messages(const std::vector<Json>& messages, std::int64_t cursor,
                                const std::function<void(std::string)>& take) {
  for (const Json& message : messages) {
    require(message.is_object(), "Invalid direct room reply");
    if (const Json* value = json_member(message, "cursor"); value && !value->is_null()) {
      require(value->is_number_integer() && value->get<std::int64_t>() >= cursor &&
                  value->get<std::int64_t>() <= kLargestCursor,
              "Invalid direct room cursor");
      cursor = value->get<std::int64_t>();
    }
    if (const Json* packet = json_member(message, "packet"); packet && !packet->is_null()) {
      require(packet->is_string(), "Invalid direct room reply");
      trace_event(ConnectionEvent::macViewerPacket, 0);
      take(packet->get<std::string>());
    }
  }
  return cursor;
}

DirectRoomPoller::DirectRoomPoller(ServiceClock clock, const DirectAccess& room,
                                   std::shared_ptr<DirectRoomPeer> peer,
                                   std::shared_ptr<CodeRoomLease> lease)
    : clock_(clock), room_(room), lease_(std::move(lease)), peer_(std::move(peer)) {
  require(peer_ != nullptr && room_.isWellFormed(), "Invalid owned code route");
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

DirectRoomPoller::~DirectRoomPoller() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  peer_->closeDocument();
}

void DirectRoomPoller::wait(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, stop, kPollInterval, [] { return false; });
}

void DirectRoomPoller::deliver(const ServiceConnection& connection,
                               const std::string& document) const {
  const WinHttpHandle request = connection.openRequest("POST", room_path(room_) + "/signal");
  require(bool(request), kNetworkUnavailable);
  require(forbid_redirects(request.get()) && set_timeouts(request.get()),
          "Cannot configure direct delivery");
  const std::string body = dump_json(Json{{"packet", document}});
  require(body.size() <= kMaxRoomMessageBytes, "Direct delivery exceeds bound");
  std::wstring headers = L"Content-Type: application/json\r\nAuthorization: Bearer " +
                         utf8_to_wide(room_.token) + L"\r\n";
  const WipeOnExit wipeHeaders(headers);
  if (!exchange(request.get(), headers, body)) {
    throw AccountTransportError("Direct delivery interrupted");
  }
  const std::optional<int> status = response_status(request.get());
  if (!status) throw AccountTransportError("Invalid direct delivery response");
  if (*status < 200 || *status > 299) throw APIError("Direct delivery refused", *status);
  read_response_body(request.get());
}

void DirectRoomPoller::run(std::stop_token stop) {
  std::unique_ptr<Socket> socket;
  std::int64_t cursor = 0;
  int reconnectFailures = 0;
  std::int64_t nextReconnect = 0;
  int postFailures = 0;
  std::int64_t nextPost = 0;
  std::string lastPosted;
  int posts = 0;
  std::int64_t nextResend = 0;
  bool wasLive = false;

  try {
    // One session for all of the room's posts.
    const ServiceConnection connection;
    while (!stop.stop_requested()) {
      const DirectRoomPeer::Phase phase = peer_->phase();
      if (phase == DirectRoomPeer::Phase::over) break;
      wasLive = wasLive || phase == DirectRoomPeer::Phase::live;

      const std::int64_t now = monotonic_microseconds();
      std::vector<Json> received;
      bool socketFailed = false;
      try {
        if (!socket && now >= nextReconnect) {
          socket = open_room_document_socket(room_, cursor);
          trace_event(ConnectionEvent::macViewerSocket, 0);
        }
        if (socket) received = socket->takeReceived();
      } catch (const APIError& error) {
        if (error.status() == 400 || error.status() == 401 || error.status() == 403 ||
            error.status() == 404) {
          throw;
        }
        socket.reset();
        nextReconnect = now + direct_room_backoff(++reconnectFailures);
        socketFailed = true;
      } catch (const std::exception&) {
        if (socket && socket->closeStatus() == kTakenByAnotherViewer) {
          if (wasLive) {
            peer_->noteOtherDeviceRequest();
            break;
          }
          throw std::runtime_error("Another device requested this Mac");
        }
        socket.reset();
        nextReconnect = now + direct_room_backoff(++reconnectFailures);
        socketFailed = true;
      }
      if (stop.stop_requested()) break;
      // A failed socket is followed by a pause, not by a post.
      if (socketFailed) {
        wait(stop);
        continue;
      }

      cursor = take_room_messages(received, cursor, [&](std::string packet) {
        peer_->queueDocument(std::move(packet), clock_.now());
      });
      if (!received.empty()) reconnectFailures = 0;

      const std::string document = peer_->currentDocument(clock_.now(), wasLive);
      if (now >= nextPost &&
          (document != lastPosted ||
           (!peer_->hostAnswered() && posts < kMaxUnansweredPosts && now >= nextResend))) {
        try {
          deliver(connection, document);
          trace_event(ConnectionEvent::macViewerPost, 0);
          lastPosted = document;
          postFailures = 0;
          nextPost = 0;
          nextResend = monotonic_microseconds() + kResendMicroseconds;
          ++posts;
        } catch (const APIError& error) {
          trace_event(ConnectionEvent::macViewerPostRetry, error.status());
          if (is_refusal(error.status())) throw;
          nextPost = now + direct_room_backoff(++postFailures);
        } catch (const AccountTransportError&) {
          trace_event(ConnectionEvent::macViewerPostRetry, 0);
          nextPost = now + direct_room_backoff(++postFailures);
        }
      }
      wait(stop);
    }
  } catch (const std::exception& error) {
    if (!stop.stop_requested()) peer_->fail(error.what());
  }
}

}  // namespace pelmar
