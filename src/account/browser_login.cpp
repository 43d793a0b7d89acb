#include "account/browser_login.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "transport/errors.h"
#include "transport/http.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxIdBytes = 100;
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr std::size_t kMaxCodeDigits = 32;
constexpr std::size_t kMaxScopeBytes = 256;
constexpr ServiceTime kPollSeconds = 2;
constexpr std::string_view kWrongOwner = "device_revoked_or_wrong_owner";

bool has_length(const std::string& text, std::size_t longest) {
  return !text.empty() && text.size() <= longest;
}

// False while the user is still in the browser.
bool take_status(PendingBrowserLogin& login, const Json& status) {
  const std::string state = status.at("state");
  if (state == "waiting" || state == "authorizing") {
    login.failures = 0;
    return false;
  }
  if (state == "consumed" || state == "cancelled" || state == "failed") {
    throw std::runtime_error("browser_login_" + state);
  }
  require(state == "approved", kInvalidLoginResponse);
  login.windowsAccountScope = status.value("windowsAccountScope", "");
  require(!status.contains("windowsAccountScope") ||
              has_length(login.windowsAccountScope, kMaxScopeBytes),
          kInvalidLoginResponse);
  return true;
}

}  // namespace

void PendingBrowserLogin::failed(ServiceTime now, int retryAfter) {
  failures = std::min(failures + 1, 5);
  nextPollAt = now + std::max(retryAfter, 1 << failures);
}

PendingBrowserLogin start_browser_login(const Json& reply, const std::string& serviceBase) {
  PendingBrowserLogin login{.id = reply.at("id"),
                            .authorizationURL = reply.at("authorizationURL"),
                            .verificationCode = reply.at("verificationCode"),
                            .expiresAt = reply.at("expiresAt")};
  // The address goes to the shell, which would run anything.
  const std::string& url = login.authorizationURL;
  require(has_length(login.id, kMaxIdBytes) && url.starts_with(serviceBase + "/login/browser?") &&
              url.size() <= kMaxUrlBytes && url.find_first_of("\r\n") == std::string::npos &&
              has_length(login.verificationCode, kMaxCodeDigits) &&
              std::ranges::all_of(login.verificationCode, is_hex_digit) && login.expiresAt >= 1,
          kInvalidLoginResponse);
  return login;
}

Json pending_login_json(const PendingBrowserLogin& login) {
  return {{"id", login.id},
          {"authorizationURL", login.authorizationURL},
          {"expiresAt", login.expiresAt},
          {"verificationCode", login.verificationCode}};
}

Json complete_browser_login(const PendingBrowserLogin& login, std::string_view path,
                            const KeyPair& browserKeys) {
  Json body = {{"id", login.id}, {"windowsAccountKeys", true}};
  if (path == kLoginCompletePath && !login.windowsAccountScope.empty()) {
    const KeyPair keys = derive_account_key(browserKeys, login.windowsAccountScope);
    body["accountPublicKey"] = base64_encode(keys.publicKey);
    body["accountProof"] = sign_with_key_pair(keys, "pelmar-windows-browser-complete:" + login.id);
  }
  return body;
}

KeyPair derive_account_key(const KeyPair& browserKeys, const std::string& scope) {
  if (scope.empty()) return browserKeys;
  require(scope.size() <= kMaxScopeBytes, kInvalidLoginResponse);
  Sha256Digest seed;
  const WipeOnExit wipeSeed(seed);
  const ByteSpan rootSeed = ByteSpan(browserKeys.privateKey).first(seed.size());
  require(ignore_failure([&] {
            seed = hmac_sha256(rootSeed, bytes_of("pelmar-windows-account-key-v1/" + scope));
          }),
          "Device key derivation failed");
  return KeyPair::fromSeed(seed);
}

bool poll_browser_login(PendingBrowserLogin& login, ServiceTime now,
                        const std::function<Json(const char*)>& request,
                        const std::function<void(const Json&)>& accept) {
  if (now >= login.expiresAt) {
    require(login.completion.is_null(), kLoginStorageFailed);
    if (login.nextPollAt == 0) request(kLoginStatusPath);
    throw std::runtime_error("browser_login_expired");
  }
  if (now < login.nextPollAt) return false;
  login.nextPollAt = now + kPollSeconds;

  if (login.completion.is_null()) {
    if (!take_status(login, request(kLoginStatusPath))) return false;
    Json completion = request(kLoginCompletePath);
    require(completion.is_object(), kInvalidLoginResponse);
    login.completion = std::move(completion);
  }
  accept(login.completion);
  return true;
}

std::string login_error_text(std::string_view word) {
  if (word == "stale_request") {
    return "PC 시각과 서버 시각이 달라요. Windows 설정의 날짜 및 시간에서 지금 동기화한 뒤 다시 로그인하세요.";
  }
  if (word == kWrongOwner) {
    return "이 Windows PC의 계정 등록을 확인하지 못했어요. 펠마르에서 로그인을 다시 시작해 주세요.";
  }
  if (word == "browser_login_expired" || word == "challenge_expired") {
    return "로그인 요청이 만료됐어요. 다시 로그인해 주세요.";
  }
  if (word == "browser_login_consumed" || word == "browser_login_not_approved") {
    return "브라우저 인증은 끝났지만 앱이 로그인 정보를 받지 못했어요. 다시 로그인해 주세요.";
  }
  if (word == "browser_login_failed") {
    return "인증을 완료하지 못했어요. 브라우저의 오류를 확인한 뒤 다시 로그인해 주세요.";
  }
  if (word == "browser_login_cancelled") return "로그인이 취소됐어요. 다시 로그인해 주세요.";
  if (word == kLoginStorageFailed) {
    return "이 PC에 로그인 정보를 저장하지 못했어요. Windows 사용자 폴더의 쓰기 권한과 남은 공간을 확인하세요.";
  }
  if (word == "unsupported_login_version")
    return "Windows 계정 연결을 위해 펠마르을 업데이트해 주세요.";
  return "서버가 이 PC의 로그인 요청을 확인하지 못했어요. 다시 로그인해 주세요.";
}

std::string login_failure_text(const std::exception& error) {
  const FailureFacts failure = FailureFacts::of(error);
  if (failure.status == http_status::kTooManyRequests) {
    return "로그인 요청이 너무 많아요. 잠시 뒤 다시 로그인해 주세요.";
  }
  if (failure.status == http_status::kForbidden && error.what() != kWrongOwner) {
    return "로그인 서버가 이 기기의 등록을 거절했어요. 사용한 계정과 기기 등록 상태를 확인하세요.";
  }
  if (failure.transport || failure.status >= http_status::kServerError) {
    return "Windows 계정 서버에 연결하지 못했어요. 네트워크 연결을 확인한 뒤 다시 시도해 주세요.";
  }
  return login_error_text(error.what());
}

}  // namespace pelmar
