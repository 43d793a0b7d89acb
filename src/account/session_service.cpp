#include "account/session_service.h"

#include "base/deployment.h"
#include "base/text.h"
#include "transport/http.h"

namespace pelmar {
namespace {

bool may_pass(const FailureFacts& failure) {
  using namespace http_status;
  return failure.transport || failure.status == kRequestTimeout ||
         failure.status == kTooManyRequests || failure.status == kServiceUnavailable ||
         failure.status == kGatewayTimeout;
}

}  // namespace

std::string session_path(const std::string& sessionId) {
  return "/v1/windows/sessions/" + ascii_lower(sessionId);
}

void renew_session_approval(HTTP& http, SessionRenewal& approval, const std::string& sessionId) {
  approval.requireCurrent(http.now());
  if (!approval.due(http.now())) return;
  Json reply;
  try {
    reply = http.request("POST", session_path(sessionId) + "/renew", Json::object());
  } catch (const std::exception& error) {
    const FailureFacts failure = FailureFacts::of(error);
    if (!may_pass(failure) || http.loginRequiredAgain()) throw;
    approval.retry(http.now(), failure.retryAfter);
    return;
  }
  approval.requireCurrent(http.now());
  const std::optional<ServiceTime> expiresAt = json_int64(reply, "expiresAt");
  require(expiresAt.has_value(), "Invalid account session renewal");
  approval = SessionRenewal(*expiresAt, http.now());
}

Json default_ice_servers() {
  Json servers = Json::array();
  const std::vector<std::string>& urls = deployment_settings().stunUrls;
  if (!urls.empty()) servers.push_back({{"urls", urls}});
  return servers;
}

}  // namespace pelmar
