#include "transport/directory_feed.h"

#include "base/error.h"
#include "base/session_id.h"
#include "protocol/device_list.h"
#include "transport/errors.h"
#include "transport/http.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr std::size_t kSnapshotMembers = 6;
constexpr const char* kDisconnected = "Account directory disconnected";

Json device_list_of(const Json& snapshot) {
  const Json* devices = json_member(snapshot, "devices");
  require(devices && devices->is_array() && devices->size() <= kMaxRegisteredDevices,
          "Invalid directory size");
  Json list = Json::array();
  for (const Json& device : *devices) {
    const auto status = json_string(device, "connectionStatus");
    require(
        status == "online" || status == "offline" || status == "disabled" || status == "unknown",
        "Invalid directory state");
    const auto unattended = json_int(device, "unattended");
    require(unattended == 0 || unattended == 1, "Invalid directory permission");
    list.push_back({{"id", device.at("id")},
                    {"name", device.at("name")},
                    {"platform", device.at("platform")},
                    {"public_key", device.at("publicKey")},
                    {"connectionStatus", *status}});
  }
  Json document = {{"devices", std::move(list)}};
  parse_device_list(document);
  return document;
}

}  // namespace

std::optional<Json> DirectorySubscription::accept(const Json& message, ServiceTime now) {
  require(lease_.isCurrent(now) && message.is_object(), "Expired directory subscription");
  if (message.contains("heartbeat")) {
    require(lease_.acceptHeartbeatReply(message, now), "Invalid directory heartbeat reply");
    return std::nullopt;
  }
  require(message.size() == kSnapshotMembers && json_string(message, "type") == "snapshot" &&
              lease_.isNextSnapshot(message),
          "Invalid directory snapshot");
  const std::string id = json_string(message, "subscriptionId").value_or("");
  require(is_lower_case_uuid(id), "Invalid directory subscription ID");
  const ServiceTime expiresAt = message.at("expiresAt");
  require(lease_.allowsExpiry(expiresAt, now) && (subscriptionId_.empty() || subscriptionId_ == id),
          "Invalid directory lifetime");

  Json list = device_list_of(message);
  lease_.recordSnapshot(expiresAt);
  subscriptionId_ = id;
  return std::make_optional(std::move(list));
}

DirectoryFeed::DirectoryFeed(HTTP& http) : http_(http) {}

DirectoryFeed::~DirectoryFeed() = default;

void DirectoryFeed::reset(bool forgetVersion) {
  socket_.reset();
  subscription_.reset();
  if (forgetVersion) offered_.reset();
}

bool DirectoryFeed::serviceOffersFeed() {
  try {
    return json_equals_one(
        http_.request("GET", "/v1/account/capabilities", nullptr, Credentials::none),
        "accountDirectoryEventsVersion");
  } catch (const APIError& error) {
    if (error.status() != http_status::kNotFound) throw;
    return false;
  }
}

bool DirectoryFeed::start() {
  reset();
  if (!offered_) offered_ = serviceOffersFeed();
  if (!*offered_) return false;
  socket_ = http_.openSocket("/v1/account/events");
  subscription_.emplace(http_.now());
  return true;
}

std::optional<Json> DirectoryFeed::read() {
  if (!subscription_) return std::nullopt;
  const ServiceTime now = http_.now();
  FeedLease& lease = subscription_->lease();
  if (!lease.isCurrent(now)) throw AccountTransportError("Account directory timed out");

  const std::vector<Json> messages = as_transport_failure(kDisconnected, [&] {
    if (lease.heartbeatDue(now)) socket_->send(lease.startHeartbeat(now), Transport::account);
    return socket_->takeReceived();
  });
  std::optional<Json> newest;
  for (const Json& message : messages) {
    if (message.contains("error")) {
      require(message.at("error") == kCapacityExhausted, "Account directory unavailable");
      throw AccountCapacityError(json_int(message, "retryAfter").value_or(0));
    }
    if (auto list = subscription_->accept(message, now)) newest = std::move(list);
  }
  return newest;
}

}  // namespace pelmar
