#include "account/code_share.h"

#include "base/connection_code.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/trace.h"
#include "base/unicode.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxRequests = 3;
constexpr int kMaxCountedFailures = 5;
constexpr int kLongestRetrySeconds = 30;

}  // namespace

void CodeShare::setEnabled(bool enabled) {
  if (!enabled) {
    close_code_room();
    services_.store.forgetCodeViewers();
    services_.publish_state("코드 연결을 껐어요.");
  } else if (is_expected_input_desktop()) {
    codeSharing_ = true;
    registrationDue_ = 0;
    services_.publish_state("10자리 연결 코드를 준비하고 있어요.");
  } else {
    services_.publish_state("Windows 잠금을 해제한 뒤 코드 연결을 켜 주세요.");
  }
}

void CodeShare::closeFeed() {
  requestFeed_.reset();
  requests_ = Json::array();
  registrationDue_ = 0;
}

void CodeShare::registerAgain() { closeFeed(); }

void CodeShare::close_code_room() {
  codeSharing_ = false;
  code_.clear();
  closeFeed();
  if (prompt_.isCodeRequest()) {
    ignore_failure([this] { delete_room(*prompt_.pending()->room); });
    prompt_.clear_approval();
  }
  if (sessions_.isCodeSession()) sessions_.close_host_session(EndReason::command);
}

void CodeShare::maintain(ServiceTime now) {
  if (!codeSharing_) return;
  try {
    if (!requestFeed_ && now >= registrationDue_) registerHost();
    if (requestFeed_) readRequests(now);
  } catch (const std::exception&) {
    backOff(now);
  }
}

void CodeShare::backOff(ServiceTime now) {
  closeFeed();
  code_.clear();
  if (prompt_.isCodeRequest()) prompt_.clear_approval();
  registrationFailures_ = std::min(registrationFailures_ + 1, kMaxCountedFailures);
  registrationDue_ = now + std::min(1 << registrationFailures_, kLongestRetrySeconds);
  services_.publish_state("코드 연결 대기를 다시 준비하고 있어요.");
}

void CodeShare::registerHost() {
  HTTP& http = services_.http;
  const DirectAccess host = load_code_connect_info(services_.store);
  require(
      json_equals_one(http.request("GET", "/v1/windows/capabilities", nullptr, Credentials::none),
                      "windowsCodeVersion"),
      "코드 연결 서버 업데이트가 필요해요.");
  const Json body = {{"hostKey", base64_encode(services_.store.record().deviceKeys.publicKey)},
                     {"platform", "windows"}};
  const Json reply = direct_request("PUT", code_host_path(host), body, host.token, &http.clock());
  const std::string code = reply.at("code");
  require(json_string(reply, "purpose") == "permanent-code" &&
              json_string(reply, "platform") == "windows" &&
              normalize_connection_code(utf8_to_wide(code)),
          "Invalid code registration");

  requestFeed_ = open_code_request_feed(host);
  code_ = code;
  registrationFailures_ = 0;
  services_.publish_state("10자리 코드로 연결을 기다리고 있어요.");
}

void CodeShare::readRequests(ServiceTime now) {
  for (const Json& message : requestFeed_->takeReceived()) {
    const Json* list = json_member(message, "requests");
    require(list && list->is_array() && list->size() <= kMaxRequests, "Invalid code request list");
    requests_ = *list;
    if (prompt_.isCodeRequest()) {
      prompt_.invalidate_stale_approval(requests_, /*requirePending=*/false, now);
    }
  }
  for (const Json& entry : requests_) {
    if (sessions_.current() || prompt_.pending()) return;
    offer(entry, load_code_connect_info(services_.store).id, services_.http.now());
  }
}

void CodeShare::offer(const Json& entry, const std::string& hostId, ServiceTime now) {
  const ApprovalRequest request{.id = entry.at("id"),
                                .expiresAt = entry.at("expiresAt"),
                                .viewerKey = entry.at("viewerKey"),
                                .viewerName = localize_utf8("코드로 접속하는 기기"),
                                .room = DirectAccess{entry.at("id"), entry.at("token")},
                                .codeShareGeneration = services_.mailbox.codeShareGeneration()};
  const std::optional<std::string> viewerId = viewer_key_id(request.viewerKey);
  if (!valid_code_request(*request.room, hostId, request.expiresAt, now) || !viewerId ||
      viewerId == services_.store.deviceId() || !is_expected_input_desktop()) {
    return;
  }
  const std::uint64_t ticket = prompt_.offer(request);
  if (ticket == 0) return;

  if (services_.store.trustsCodeViewer(*viewerId)) {
    services_.mailbox.post({{"type", "approve"},
                            {"id", request.id},
                            {"ticket", ticket},
                            {"allow", true},
                            {"remember", true}});
    return;
  }
  trace_event(ConnectionEvent::approvalShown);
  // The window compares the time with this PC's clock.
  services_.emit({{"type", "approval"},
                  {"id", request.id},
                  {"ticket", ticket},
                  {"name", request.viewerName},
                  {"canRemember", true},
                  {"viaCode", true},
                  {"expiresAt", request.expiresAt - services_.http.localClockOffset()}});
}

bool CodeShare::isStillWanted(const ApprovalRequest& request) const {
  return codeSharing_ && request.codeShareGeneration == services_.mailbox.codeShareGeneration() &&
         !services_.stop.stop_requested() && services_.http.now() < request.expiresAt;
}

void CodeShare::answer(const ApprovalRequest& request, bool allow, bool remember) {
  try {
    require(isStillWanted(request) && !sessions_.current(), "코드 연결 요청이 만료됐어요.");
    if (allow) return admit(request, remember);
    delete_room(*request.room);
    services_.publish_state("코드 연결을 거절했어요.");
  } catch (const std::exception&) {
    // A session already adopted for this request ends with it, and gives its room back.
    if (sessions_.isCodeSession() && sessions_.current()->admission().hostSessionId == request.id) {
      sessions_.close_host_session(EndReason::command);
    } else {
      ignore_failure([&] { delete_room(*request.room); });
    }
    services_.publish_state("코드 연결 요청을 처리하지 못했어요. 다시 시도해 주세요.");
  }
}

void CodeShare::admit(const ApprovalRequest& request, bool remember) {
  const DirectAccess& room = *request.room;
  direct_request("POST", room_path(room) + "/approved", Json::object(), room.token);
  require(isStillWanted(request), "Code sharing stopped");
  sessions_.adopt({.hostSessionId = request.id,
                   .viewerKey = request.viewerKey,
                   .viewerId = viewer_key_id(request.viewerKey).value(),
                   .connectedViewerName = localize_utf8("코드로 연결한 기기"),
                   .room = room,
                   .rememberViewer = remember,
                   .codeShareGeneration = request.codeShareGeneration});
  services_.publish_state("코드로 컴퓨터를 연결하고 있어요.");
}

}  // namespace pelmar
