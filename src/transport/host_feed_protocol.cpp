#include "transport/host_feed_protocol.h"

#include <algorithm>

#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxOffers = 32;
constexpr std::size_t kIdLength = 36;
constexpr std::size_t kKeyTextLength = 44;
constexpr std::size_t kMaxViewerNameLength = 512;

constexpr int kMaxRequestsPerLease = 30;
constexpr ServiceTime kLeaseUseSeconds = 45;
constexpr ServiceTime kLongestLeaseSeconds = 90;
constexpr ServiceTime kLeaseMarginSeconds = 10;

bool is_session_offer(const Json& offer) {
  const auto state = json_string(offer, "state");
  const auto name = json_string(offer, "viewerName");
  return json_string(offer, "id").value_or("").size() == kIdLength &&
         (state == "pending" || state == "accepted") &&
         json_string(offer, "viewerKey").value_or("").size() == kKeyTextLength && name &&
         name->size() <= kMaxViewerNameLength && json_int64(offer, "expiresAt");
}

// Version, sequence, expiresAt and the offers, and nothing else.
bool has_offer_list_shape(const Json& message) {
  const Json* sessions = json_member(message, "sessions");
  return message.size() == 4 && sessions && sessions->is_array() && sessions->size() <= kMaxOffers;
}

Json take_offers(const Json& message, const char* refusal) {
  const Json& sessions = message.at("sessions");
  require(std::all_of(sessions.begin(), sessions.end(), is_session_offer), refusal);
  return {{"sessions", sessions}};
}

}  // namespace

std::optional<Json> EventsPresence::heartbeat(ServiceTime now) {
  if (!lease_.heartbeatDue(now)) return std::nullopt;
  require(!lease_.isWornOut(now), "Invalid account heartbeat");
  return std::make_optional(lease_.startHeartbeat(now));
}

Json EventsPresence::answerProbe(const Json& message, ServiceTime now) const {
  const std::optional<std::string> nonce = json_string(message, "presenceProbe");
  require(lease_.hasSnapshot() && lease_.isCurrent(now) && message.size() == 1 && nonce,
          "Invalid presence probe");
  require(is_lower_case_uuid(*nonce), "Invalid presence nonce");
  return {{"type", "presence-reply"}, {"nonce", *nonce}};
}

std::optional<Json> EventsPresence::accept(const Json& message, ServiceTime now) {
  require(message.is_object() && lease_.isCurrent(now), "Expired account events");
  if (message.contains("heartbeat")) {
    require(lease_.acceptHeartbeatReply(message, now), "Invalid account heartbeat reply");
    return std::nullopt;
  }
  require(has_offer_list_shape(message) && lease_.isNextSnapshot(message),
          "Invalid account event snapshot");
  const ServiceTime expiresAt = message.at("expiresAt");
  require(lease_.allowsExpiry(expiresAt, now), "Invalid account event lifetime");
  Json offers = take_offers(message, "Invalid account event session");
  lease_.recordSnapshot(expiresAt);
  return std::make_optional(std::move(offers));
}

bool UpdatesLease::isUsable(ServiceTime now) const {
  return now >= leaseStart_ && now - leaseStart_ < kLeaseUseSeconds &&
         (leaseExpires_ == 0 || now < leaseExpires_ - kLeaseMarginSeconds);
}

Json UpdatesLease::nextRequest(ServiceTime now) {
  require(!requestOutstanding_ && isUsable(now) && sequence_ < kMaxRequestsPerLease,
          "Invalid account updates lease");
  requestOutstanding_ = true;
  return {{"version", 1}, {"sequence", ++sequence_}};
}

Json UpdatesLease::acceptReply(const Json& message, ServiceTime now) {
  const std::optional<ServiceTime> expiresAt = json_int64(message, "expiresAt");
  require(requestOutstanding_ && has_offer_list_shape(message) && expiresAt &&
              json_equals_one(message, "version") && json_int(message, "sequence") == sequence_,
          "Invalid account updates response");
  require(now < *expiresAt && *expiresAt <= leaseStart_ + kLongestLeaseSeconds &&
              (leaseExpires_ == 0 || *expiresAt == leaseExpires_) && isUsable(now),
          "Expired account updates response");
  Json offers = take_offers(message, "Invalid account updates session");
  leaseExpires_ = *expiresAt;
  requestOutstanding_ = false;
  return offers;
}

}  // namespace pelmar
