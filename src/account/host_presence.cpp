#include "account/host_presence.h"

#include <algorithm>
#include <ctime>
#include <format>

#include "base/trace.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

std::string local_time_in(int seconds) {
  const std::time_t then = unix_seconds() + seconds;
  std::tm local{};
  localtime_s(&local, &then);
  return std::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

Json offer_list(Json answer) {
  if (answer.is_null()) return answer;
  if (!answer.is_object() || !answer.contains("sessions") || !answer["sessions"].is_array()) {
    // The body itself is not traced: it is the service's, and may be large.
    append_connection_trace_line(std::format("accountPollAnswer invalid={}", answer.type_name()));
    throw AccountTransportError("Account poll answer without sessions");
  }
  return std::move(answer["sessions"]);
}

HostPresence::HostPresence(const AccountServices& services) : HostPresence(services, {}) {}

HostPresence::HostPresence(const AccountServices& services, Link link)
    : services_(services), feed_(services.http), link_(std::move(link)) {}

void HostPresence::request(bool unattended) {
  unattended_ = unattended;
  sharingWanted_ = true;
  pollSoon();
}

void HostPresence::setUnattended(bool unattended) {
  if (std::exchange(unattended_, unattended) == unattended || !hostLive_) return;
  feed_.reset();
  announce(true, unattended);
}

void HostPresence::reread() {
  if (feed_.usesEvents()) feed_.reset();
  pollSoon();
}

void HostPresence::refresh() {
  refreshRequested_ = true;
  reread();
}

void HostPresence::announce(bool enabled, bool unattended) {
  if (link_.announce) return link_.announce(enabled, unattended);
  services_.http.request("PUT", "/v1/windows/host",
                         {{"enabled", enabled}, {"unattended", unattended}});
}

Json HostPresence::announce_and_poll_host() {
  try {
    if (sharingWanted_) {
      feed_.reset();
      announce(true, unattended_);
      hostLive_ = true;
      sharingWanted_ = false;
    }
    return link_.poll ? link_.poll() : feed_.poll(services_.stop);
  } catch (const APIError& error) {
    if (services_.http.loginRequiredAgain() || !is_retryable_status(error.status())) throw;
    if (error.status() == http_status::kServiceUnavailable && error.word() == kCapacityExhausted) {
      throw AccountCapacityError(error.retryAfter());
    }
    throw AccountTransportError(error.what());
  }
}

std::optional<HostPresence::Update> HostPresence::maintain(ServiceTime now) {
  if (!isOn() || now < presenceDue_) return std::nullopt;
  const bool wasReady = isReady() && !sharingWanted_;
  Json sessions;
  try {
    sessions = offer_list(announce_and_poll_host());
  } catch (const AccountTransportError& error) {
    // Counted from the failure, which may have taken as long to come as the wait would last.
    backOff(FailureFacts::of(error), std::max(now, services_.http.now()));
    return std::nullopt;
  }
  hostFeedRetry_ = {};
  presenceDue_ = feed_.usesEvents() ? now : now + reconnect_delay(hostFeedRetry_);
  if (sessions.is_null()) return std::nullopt;

  if (!std::exchange(hostFeedReady_, true)) trace_event(ConnectionEvent::accountPresenceReady);
  const bool requested = std::exchange(refreshRequested_, false);
  return Update{std::move(sessions), requested || !wasReady, requested};
}

void HostPresence::backOff(const FailureFacts& failure, ServiceTime now) {
  const bool firstFailure = hostFeedRetry_.failures == 0;
  hostFeedRetry_.recordFailure(failure);
  const int delay = reconnect_delay(hostFeedRetry_);
  presenceDue_ = now + delay;
  trace_event(ConnectionEvent::accountPollRetry, delay);
  if (hostFeedRetry_.capacityExhausted) {
    services_.publish_state(fill_placeholder(
        localize_utf8(
            "계정 서버의 오늘 사용 한도에 도달했어요. {1} 이후 자동으로 다시 연결해요. 로그인과 설정은 유지돼요."),
        local_time_in(delay)));
  } else if (firstFailure) {
    services_.publish_state("서버 연결이 잠시 끊겼어요. 자동으로 다시 연결하고 있어요.");
  }
}

void HostPresence::stop() {
  hostLive_ = sharingWanted_ = hostFeedReady_ = false;
  hostFeedRetry_ = {};
  feed_.reset(/*forgetVersion=*/true);
}

void HostPresence::withdraw() {
  if (services_.http.signedIn()) ignore_failure([this] { announce(false, false); });
}

}  // namespace pelmar
