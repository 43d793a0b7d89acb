#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "transport/service_clock.h"

// The steps of a browser sign-in, without the network. Failures are the service's error words.
namespace pelmar {

constexpr const char* kLoginStatusPath = "/v1/login/browser/status";
constexpr const char* kLoginCompletePath = "/v1/login/browser/complete";
constexpr const char* kLoginStorageFailed = "login_storage_failed";
constexpr const char* kInvalidLoginResponse = "invalid_login_response";

struct PendingBrowserLogin {
  // Puts the next poll off after a failure that may pass.
  void failed(ServiceTime now, int retryAfter);

  std::string id;
  std::string authorizationURL;
  std::string verificationCode;
  // Known once the user has approved.
  std::string windowsAccountScope;
  ServiceTime expiresAt = 0;
  ServiceTime nextPollAt = 0;
  int failures = 0;
  // The token reply. The service gives it only once, so it is held until it is saved.
  Json completion;
};

// From the service's reply, or from the stored form after a restart.
PendingBrowserLogin start_browser_login(const Json& reply, const std::string& serviceBase);
Json pending_login_json(const PendingBrowserLogin& login);

// The body of the status or the completion request.
Json complete_browser_login(const PendingBrowserLogin& login, std::string_view path,
                            const KeyPair& browserKeys);

// The same account on the same PC always gets the same key, and another account a different one.
KeyPair derive_account_key(const KeyPair& browserKeys, const std::string& scope);

// True when `accept` has taken the completion.
bool poll_browser_login(PendingBrowserLogin& login, ServiceTime now,
                        const std::function<Json(const char* path)>& request,
                        const std::function<void(const Json& completion)>& accept);

std::string login_error_text(std::string_view word);
// The same, except where the kind of failure says more than its word.
std::string login_failure_text(const std::exception& error);

}  // namespace pelmar
