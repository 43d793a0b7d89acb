#include "shell/pages/page_state.h"

#include "base/connection_code.h"
#include "base/unicode.h"
#include "i18n/user_text.h"
#include "shell/pages/status_texts.h"

namespace pelmar {

AccountStatus AccountStatus::parse(const Json& event) {
  const auto flag = [&](const char* name) { return event.value(name, false); };
  const auto text = [&](const char* name) { return event.value(name, std::string()); };
  AccountStatus status{
      .signedIn = flag("signedIn"),
      .sharing = flag("sharing"),
      .codeSharing = flag("codeSharing"),
      .loginPending = flag("loginPending"),
      .sessionFailed = flag("sessionFailed"),
      .accountRecovering = flag("accountRecovering"),
      .remoteReady = flag("remoteReady"),
      .connected = flag("connected"),
      .codeConnected = flag("codeConnected"),
      .screenSessions = flag("screenSessions"),
      .filesOnly = flag("filesOnly"),
      .curtainActive = flag("curtainActive"),
      .curtainAvailable = flag("curtainAvailable"),
      .code = utf8_to_wide(text("code")),
      .failureNotice = notice_text(text("peerStartFailure")),
      .connectedDeviceName = device_row_label(text("deviceName")),
  };
  if (event.contains("startSharing")) status.startSharing = flag("startSharing");
  if (status.loginPending) status.authorizationUrl = utf8_to_wide(text("authorizationURL"));
  const std::string loginNotice = status.signedIn ? "" : text("loginNotice");
  status.notice =
      notice_text(loginNotice.empty() ? event.at("text").get<std::string>() : loginNotice);
  return status;
}

bool AccountStatus::hasShownCode() const { return normalize_connection_code(code).has_value(); }

}  // namespace pelmar
