#include "account/sign_in.h"

#include "account/local_probes.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/shell.h"
#include "base/unicode.h"
#include "transport/errors.h"
#include "transport/service_connection.h"

namespace pelmar {
namespace {

constexpr const char* kFinishInBrowser = "브라우저에서 로그인을 마쳐 주세요.";

}  // namespace

void SignIn::show(std::string notice) {
  notice_ = std::move(notice);
  services_.publish_state(notice_);
}

void SignIn::resume() {
  const Json& stored = services_.store.record().pendingLogin;
  if (stored.is_null()) return;
  try {
    browserLogin_ = start_browser_login(stored, service_base_address());
    // Whatever credential is still stored is the one that this sign-in replaces.
    services_.http.setLoginRequiredAgain(true);
    notice_ = kFinishInBrowser;
  } catch (const std::exception& error) {
    handle_browser_login_failure(error);
  }
}

void SignIn::start() {
  if (browserLogin_ && services_.http.now() < browserLogin_->expiresAt) {
    services_.publish_state(
        "브라우저에서 로그인을 완료해 주세요. 처음부터 다시 하려면 로그인 취소를 선택하세요.");
    return;
  }
  try {
    if (browserLogin_) cancel_browser_login();
    notice_.clear();
    requestLogin();
    show(shell_open(nullptr, utf8_to_wide(browserLogin_->authorizationURL))
             ? kFinishInBrowser
             : "기본 브라우저를 열지 못했어요. Windows 기본 브라우저 설정을 확인해 주세요.");
  } catch (const std::exception& error) {
    handle_browser_login_failure(error);
  }
}

void SignIn::requestLogin() {
  HTTP& http = services_.http;
  require(
      json_equals_one(http.request("GET", "/v1/windows/capabilities", nullptr, Credentials::none),
                      "accountVersion"),
      "unsupported_login_version");
  const Json challenge =
      http.request("POST", "/v1/login/challenge", Json::object(), Credentials::none);
  const KeyPair& keys = services_.store.record().browserKeys;
  const Json body = {{"platform", "Windows"},
                     {"challengeId", challenge.at("id")},
                     {"publicKey", base64_encode(keys.publicKey)},
                     {"proof", sign_with_key_pair(keys, challenge.at("nonce").get<std::string>())},
                     {"name", computer_name()}};
  browserLogin_ =
      start_browser_login(http.request("POST", "/v1/login/browser/start", body, Credentials::none),
                          service_base_address());

  const auto keep = [&](AccountRecord& record) {
    record.pendingLogin = pending_login_json(*browserLogin_);
    record.pendingLogin["localClockOffset"] = http.localClockOffset();
  };
  require(ignore_failure([&] { services_.store.change(keep); }), kLoginStorageFailed);
}

bool SignIn::poll(ServiceTime now) {
  if (!browserLogin_) return false;
  try {
    const bool wasFailing = browserLogin_->failures != 0;
    if (poll_browser_login(*browserLogin_, now,
                           std::bind_front(&SignIn::browser_login_request, this),
                           std::bind_front(&SignIn::accept_browser_login, this))) {
      browserLogin_.reset();
      notice_.clear();
      return true;
    }
    if (wasFailing && browserLogin_->failures == 0) show(kFinishInBrowser);
  } catch (const std::exception& error) {
    handlePollFailure(error, now);
  }
  return false;
}

Json SignIn::browser_login_request(const char* path) {
  const Json body =
      complete_browser_login(*browserLogin_, path, services_.store.record().browserKeys);
  return services_.http.request("POST", path, body, Credentials::deviceProof);
}

void SignIn::accept_browser_login(const Json& completion) {
  const std::string& scope = browserLogin_->windowsAccountScope;
  const KeyPair keys = derive_account_key(services_.store.record().browserKeys, scope);
  require(json_string(completion, "deviceId") == key_id_of(keys.publicKey) &&
              (scope.empty() || json_string(completion, "userId") == scope),
          kInvalidLoginResponse);
  if (keys.publicKey != services_.store.record().deviceKeys.publicKey) dropIdentity_();
  services_.http.adoptDeviceKey(completion, keys);
}

void SignIn::handlePollFailure(const std::exception& error, ServiceTime now) {
  const FailureFacts failure = FailureFacts::of(error);
  const bool storageFailed =
      error.what() == std::string_view(kLoginStorageFailed) && !browserLogin_->completion.is_null();
  if (now >= browserLogin_->expiresAt || !(storageFailed || failure.isRetryable())) {
    handle_browser_login_failure(error);
    return;
  }
  browserLogin_->failed(now, failure.retryAfter);
  std::string text = "로그인 서버가 응답을 지연하고 있어요. 잠시 후 자동으로 다시 확인합니다.";
  if (failure.transport)
    text = "로그인 서버와 연결이 끊겼어요. 이 화면에서 자동으로 다시 확인합니다.";
  if (storageFailed) text = login_error_text(kLoginStorageFailed);
  if (text != notice_) show(text);
}

void SignIn::cancel_browser_login(std::string notice) {
  notice_ = std::move(notice);
  if (const auto login = std::exchange(browserLogin_, std::nullopt)) {
    ignore_failure([&] {
      services_.http.request("POST", "/v1/login/browser/cancel", {{"id", login->id}},
                             Credentials::deviceProof);
    });
  }
  services_.store.change([](AccountRecord& record) { record.pendingLogin = nullptr; });
}

void SignIn::handle_browser_login_failure(const std::exception& error) {
  const bool saved = ignore_failure([&] { cancel_browser_login(); });
  show(saved ? login_failure_text(error) : login_error_text(kLoginStorageFailed));
}

}  // namespace pelmar
