#include "transport/host_updates.h"

#include <algorithm>
#include <thread>

#include "base/error.h"
#include "transport/errors.h"
#include "transport/http.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr int kMaxHandshakeRetries = 2;
constexpr Milliseconds kWaitStep{25};
constexpr Seconds kReplyWait{5};
constexpr Seconds kRequestSpacing{2};

constexpr const char* kEventsInterrupted = "Account event connection interrupted";

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

HostUpdates::HostUpdates(HTTP& http) : http_(http) {}

HostUpdates::~HostUpdates() = default;

void HostUpdates::reset(bool forgetVersion) {
  socket_.reset();
  updatesLease_.reset();
  presence_.reset();
  nextUpdatesSendAt_ = {};
  if (forgetVersion) {
    version_ = Version::unknown;
    handshakeRetries_ = 0;
  }
}

Json HostUpdates::poll(const std::stop_token& stop) {
  try {
    Json offers = pollOnce(stop);
    handshakeRetries_ = 0;
    return offers;
  } catch (const SocketUpgradeRejected& error) {
    // Proxies answer 400 to an upgrade that was cut off. Only a lasting one is the service's.
    if (error.status() != http_status::kBadRequest || stop.stop_requested() ||
        handshakeRetries_ >= kMaxHandshakeRetries) {
      throw;
    }
    ++handshakeRetries_;
    throw AccountTransportError("Host presence handshake interrupted");
  }
}

Json HostUpdates::pollOnce(const std::stop_token& stop) {
  if (version_ == Version::unknown) version_ = askForVersion();
  if (version_ == Version::polling) {
    return http_.request("POST", "/v1/windows/host/poll", Json::object());
  }
  try {
    return usesEvents() ? events(stop) : updates(stop);
  } catch (const std::exception& error) {
    reset();
    const FailureFacts facts = FailureFacts::of(error);
    if (facts.status == http_status::kServiceUnavailable && facts.retryAfter > 0) {
      throw AccountCapacityError(facts.retryAfter);
    }
    throw;
  }
}

HostUpdates::Version HostUpdates::askForVersion() {
  const Json offered = http_.request("GET", "/v1/windows/capabilities", nullptr, Credentials::none);
  if (json_int(offered, "windowsHostEventsVersion") == 2) return Version::events;
  return json_equals_one(offered, "windowsHostUpdatesVersion") ? Version::updates
                                                               : Version::polling;
}

void HostUpdates::open(const std::string& path, const char* interruption) {
  reset();
  // Outside the translation below: a refused token is no broken connection.
  http_.refresh();
  socket_ = as_transport_failure(interruption, [&] { return http_.openSocket(path); });
}

Json HostUpdates::updates(const std::stop_token& stop) {
  http_.refresh();
  // Looks ahead to when the reply may come, so that a lease cannot run out in mid-request.
  const ServiceTime now = http_.now();
  const ServiceTime replyBy = now + (kRequestSpacing + kReplyWait).count();
  if (!updatesLease_ || !updatesLease_->isUsable(now) || !updatesLease_->isUsable(replyBy)) {
    open("/v1/windows/host/updates", "Account updates connection interrupted");
    updatesLease_.emplace(now);
  }
  while (monotonic_now() < nextUpdatesSendAt_) {
    if (stop.stop_requested()) throw AccountTransportError("Account updates cancelled");
    std::this_thread::sleep_for(kWaitStep);
  }
  const Json request = updatesLease_->nextRequest(http_.now());
  as_transport_failure("Account updates send interrupted",
                       [&] { socket_->send(request, Transport::account); });
  nextUpdatesSendAt_ = monotonic_now() + kRequestSpacing;

  const Json reply = awaitUpdatesReply(stop);
  if (reply.contains("error")) throwServiceError(reply);
  return updatesLease_->acceptReply(reply, http_.now());
}

Json HostUpdates::awaitUpdatesReply(const std::stop_token& stop) {
  const TimePoint deadline = monotonic_now() + kReplyWait;
  while (!stop.stop_requested() && monotonic_now() < deadline) {
    std::vector<Json> messages = as_transport_failure("Account updates interrupted",
                                                      [&] { return socket_->takeReceived(); });
    require(messages.size() <= 1, "Unexpected account updates backlog");
    if (!messages.empty()) return std::move(messages.front());
    std::this_thread::sleep_for(kWaitStep);
  }
  throw AccountTransportError("Account updates timed out");
}

Json HostUpdates::events(const std::stop_token& stop) {
  if (!presence_ || presence_->lease().isWornOut(http_.now())) {
    open("/v1/windows/host/events?presenceProbe=1", kEventsInterrupted);
    presence_.emplace(http_.now());
  }
  const TimePoint deadline = monotonic_now() + kReplyWait;
  Json newest;
  do {
    if (stop.stop_requested()) throw AccountTransportError("Account events cancelled");
    serveEvents(newest);
    if (presence_->lease().hasSnapshot()) return newest;
    std::this_thread::sleep_for(kWaitStep);
  } while (monotonic_now() < deadline);
  throw AccountTransportError("Account events initial state timed out");
}

void HostUpdates::serveEvents(Json& newest) {
  const auto send = [&](const Json& message, const char* interruption) {
    as_transport_failure(interruption, [&] { socket_->send(message, Transport::account); });
  };
  const ServiceTime now = http_.now();
  if (presence_->lease().isSilent(now)) throw AccountTransportError("Account heartbeat timed out");
  if (const auto heartbeat = presence_->heartbeat(now)) {
    send(*heartbeat, "Account heartbeat interrupted");
  }
  for (const Json& message :
       as_transport_failure(kEventsInterrupted, [&] { return socket_->takeReceived(); })) {
    if (message.contains("error")) {
      throwServiceError(message);
    } else if (message.contains("presenceProbe")) {
      send(presence_->answerProbe(message, now), "Account presence reply interrupted");
    } else if (auto offers = presence_->accept(message, now)) {
      newest = std::move(*offers);
    }
  }
}

void HostUpdates::throwServiceError(const Json& message) {
  const std::string word = json_string(message, "error").value_or("");
  if (word == kCapacityExhausted) {
    throw AccountCapacityError(json_int(message, "retryAfter").value_or(0));
  }
  if (word == "refresh_expired_or_reused") {
    http_.setLoginRequiredAgain(true);
    throw APIError(word, http_status::kUnauthorized);
  }
  if (word == "windows_host_unavailable") throw APIError(word, http_status::kForbidden);

  if (usesEvents()) {
    require(is_one_of(word, {"events_expired", "events_replaced", "events_reconnect",
                             "events_unavailable"}),
            "Invalid account event error");
    throw AccountTransportError("Account events reconnect required");
  }
  require(is_one_of(word, {"updates_lease_expired", "updates_replaced", "updates_busy",
                           "updates_rate_limited", "updates_failed"}),
          "Invalid account updates protocol");
  throw AccountTransportError("Account updates renewal required");
}

}  // namespace pelmar
