#pragma once

#include <optional>

#include "account/account_services.h"
#include "account/browser_login.h"

namespace pelmar {

// Signs this PC in through the user's browser. Failures become the notice. Account thread only.
class SignIn {
 public:
  // `dropIdentity` is called before a sign-in replaces the device key.
  SignIn(const AccountServices& services, std::function<void()> dropIdentity)
      : services_(services), dropIdentity_(std::move(dropIdentity)) {}

  bool isPending() const { return browserLogin_.has_value(); }
  std::string authorizationUrl() const {
    return browserLogin_ ? browserLogin_->authorizationURL : "";
  }
  const std::string& notice() const { return notice_; }

  // Takes up a sign-in that an earlier run began.
  void resume();
  void start();
  // True once, when the sign-in has completed.
  bool poll(ServiceTime now);
  // Throws when the store cannot be saved.
  void cancel_browser_login(std::string notice = {});

 private:
  void requestLogin();
  Json browser_login_request(const char* path);
  void accept_browser_login(const Json& completion);
  void handlePollFailure(const std::exception& error, ServiceTime now);
  void handle_browser_login_failure(const std::exception& error);
  void show(std::string notice);

  const AccountServices& services_;
  std::function<void()> dropIdentity_;
  std::optional<PendingBrowserLogin> browserLogin_;
  std::string notice_;
};

}  // namespace pelmar
