#include "account/account_thread.h"

#include <map>

#include "base/process.h"
#include "base/trace.h"
#include "base/trace_event_store.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

constexpr Milliseconds kCommandWait{100};
constexpr const char* kSignedInText = "로그인됐어요. 원격 접속 설정을 확인하고 있어요.";

}  // namespace

AccountThread::AccountThread(AccountMailbox& mailbox, const WindowsAccount::EventSink& sink,
                             const WindowsAccount::Options& options, const std::stop_token& stop)
    : options_(options),
      services_{accountStore_, accountConnection_,
                mailbox,       stop,
                sink,          [this](const std::string& text) { publish_state(text); }},
      host_(services_, approvals_, options.makePeer, options.lockScreen.get()),
      outbound_(services_, devices_, options.makeViewer),
      version_(executable_version_text()) {}

AccountThread::~AccountThread() {
  TraceEventStore::instance().setOwner("");
  ignore_failure([this] { outbound_.end_viewer_connection("Application closed"); });
  ignore_failure([this] { host_.codeShare().close_code_room(); });
  ignore_failure([this] { host_.stop_host_sharing(); });
  keepAwake(false);
}

void AccountThread::run() {
  startUp();
  while (!services_.stop.stop_requested()) {
    try {
      round();
    } catch (const std::exception& error) {
      trace_event(ConnectionEvent::accountFailure);
      host_.stop_host_sharing();
      publish_state(user_error_text(error.what()));
    }
  }
}

void AccountThread::startUp() {
  if (accountStore_.hasCredential() || !accountStore_.record().pendingLogin.is_null()) {
    // Only for the clock that comes with the reply.
    ignore_failure([this] {
      accountConnection_.request("GET", "/v1/windows/capabilities", nullptr, Credentials::none);
    });
  }
  signIn_.resume();
  if (accountConnection_.signedIn()) {
    TraceEventStore::instance().setOwner(accountStore_.userId() + ':' + accountStore_.deviceId());
    // An earlier run may have ended without withdrawing.
    host_.stop_host_sharing();
  }
  const char* greeting = accountStore_.hasCredential()
                             ? kSignedInText
                             : "같은 계정으로 로그인하면 별도 연결 승인 없이 사용할 수 있어요.";
  publish_state(signIn_.notice().empty() ? greeting : signIn_.notice());
  reports_.tick(accountConnection_, accountStore_, version_, monotonic_now());
  wallpaper_.tick(accountConnection_, accountStore_, accountConnection_.now());
  if ((preferences_.startSharing || options_.resumeSharing) && accountConnection_.signedIn()) {
    host_.presence().request(preferences_.unattended);
    publish_state("저장된 원격 접속을 준비하고 있어요.");
  }
}

void AccountThread::round() {
  reports_.tick(accountConnection_, accountStore_, version_, monotonic_now());
  host_.sessions().release_pending_session();
  if (commands_.empty()) {
    for (Json& command : services_.mailbox.take(services_.stop, kCommandWait)) {
      commands_.push_back(std::move(command));
    }
  }
  host_.expireApproval();
  while (!commands_.empty() && !services_.stop.stop_requested()) {
    const Json command = std::move(commands_.front());
    commands_.pop_front();
    handle(command);
  }
  if (updating_ || services_.stop.stop_requested()) return;

  keepAwake(host_.isShared() && preferences_.keepAwake);
  const ServiceTime now = accountConnection_.now();
  host_.codeShare().maintain(now);
  wallpaper_.tick(accountConnection_, accountStore_, now);
  devices_.maintain(now);
  outbound_.maintain(now);
  if (signIn_.poll(now)) finishSignIn();
  host_.maintain(now);
  // The steps that keep their failures to themselves may be the first to hear of a revocation.
  require(accountConnection_.signedIn() || !shownSignedIn_, "Account login required again");
}

void AccountThread::handle(const Json& command) {
  const std::string type = command.at("type");
  if (type == "prepareUpdate") return prepareUpdate();
  if (type == "cancelUpdate") return cancelUpdate();
  if (updating_) return;

  HostSessions& sessions = host_.sessions();
  const std::map<std::string_view, std::function<void()>> handlers = {
      {"login",
       [&] { accountConnection_.signedIn() ? publish_state(kSignedInText) : signIn_.start(); }},
      {"cancelLogin",
       [&] {
         signIn_.cancel_browser_login("로그인을 취소했어요.");
         publish_state(signIn_.notice());
       }},
      {"logout", [&] { logout(); }},
      {"refresh", [&] { refresh(); }},
      {"preferences", [&] { reloadPreferences(command.value("saved", true)); }},
      {"share", [&] { share(command); }},
      {"codeShare", [&] { host_.codeShare().setEnabled(command.value("enabled", false)); }},
      {"approve", [&] { host_.approve(command); }},
      {"stopScreen", [&] { sessions.stopScreen(); }},
      {"hostScreenResult", [&] { sessions.takeScreenResult(command); }},
      {"curtain", [&] { sessions.setCurtain(command.value("enabled", false)); }},
      {"peerFailure", [&] { sessions.takePeerFailure(command); }},
      {"directoryVisible", [&] { devices_.setVisible(command.value("visible", false)); }},
      {"registeredDevices", [&] { devices_.refreshNow(); }},
      {"devicePermissions", [&] { deviceCommands_.permissions(command, /*save=*/false); }},
      {"saveDevicePermissions", [&] { deviceCommands_.permissions(command, /*save=*/true); }},
      {"removeRegisteredDevice", [&] { deviceCommands_.removeRegisteredDevice(command); }},
      {"approvedViewers", [&] { approvals_.publish_approved_viewers(); }},
      {"consoleEnrollmentIdentity",
       [&] { deviceCommands_.enroll_console_viewer(command, all_idle()); }},
      {"revokeViewer", [&] { deviceCommands_.revokeViewer(command); }},
      {"revokeAllViewers",
       [&] {
         deviceCommands_.revokeAllViewers(command);
         preferences_ = read_host_preferences();
       }},
      {"connectCode", [&] { outbound_.connectCode(command); }},
      {"connectComputer", [&] { outbound_.connectComputer(command); }},
      {"cancelComputer", [&] { outbound_.cancel(); }},
  };
  if (const auto handler = handlers.find(type); handler != handlers.end()) handler->second();
}

void AccountThread::publish_state(const std::string& text) {
  shownSignedIn_ = accountConnection_.signedIn();
  Json event = host_.state();
  event.update({{"type", "state"},
                {"signedIn", shownSignedIn_},
                {"startSharing", preferences_.startSharing},
                {"loginNotice", signIn_.notice()},
                {"loginPending", signIn_.isPending()},
                {"authorizationURL", signIn_.authorizationUrl()},
                {"text", text}});
  services_.emit(std::move(event));
}

void AccountThread::keepAwake(bool awake) {
  if (std::exchange(keptAwake_, awake) == awake) return;
  SetThreadExecutionState(awake ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
}

bool AccountThread::all_idle() const {
  return !host_.isBusy() && !outbound_.isBusy() && !signIn_.isPending();
}

void AccountThread::finishSignIn() {
  publish_state(kSignedInText);
  host_.stop_host_sharing();
  preferences_ = read_host_preferences();
  if (preferences_.startSharing) host_.presence().request(preferences_.unattended);
  publish_state(preferences_.startSharing
                    ? "로그인됐어요. 원격 접속을 준비하고 있어요."
                    : "로그인됐어요. 저장한 설정에 따라 원격 접속은 꺼져 있어요.");
}

void AccountThread::dropIdentity() {
  services_.mailbox.cancelAllWork();
  host_.codeShare().close_code_room();
  outbound_.abandon("Account changed");
  host_.stop_host_sharing();
  devices_.forget();
  host_.sessions().abandonRelease();
}

void AccountThread::logout() {
  TraceEventStore::instance().setOwner("");
  host_.codeShare().close_code_room();
  outbound_.abandon("Account signed out");
  devices_.forgetWithCache();
  devices_.publish_registered_devices();
  host_.stop_host_sharing();
  // A store that cannot be saved must not keep the device from being removed.
  ignore_failure([this] { signIn_.cancel_browser_login(); });

  const bool removed = !accountStore_.hasCredential() || ignore_failure([this] {
    accountConnection_.request("DELETE", "/v1/devices/" + accountStore_.deviceId());
  });
  // Should the save fail, the credential is still not used again.
  accountConnection_.setLoginRequiredAgain(true);
  accountStore_.change([](AccountRecord& record) {
    record.credential = nullptr;
    record.pendingLogin = nullptr;
  });
  accountConnection_.setLoginRequiredAgain(false);
  publish_state(removed
                    ? "로그아웃했어요."
                    : "이 PC에서 로그아웃했어요. 서버 해제는 확인하지 못했지만 공유는 중단됐어요.");
}

void AccountThread::share(const Json& command) {
  const bool enabled = command.value("enabled", false);
  host_.stop_host_sharing();
  set_start_sharing_preference(enabled);
  preferences_.startSharing = enabled;
  if (enabled) host_.presence().request(command.value("unattended", false));
  publish_state(enabled ? "원격 접속을 준비하고 있어요." : "원격 접속을 껐어요.");
}

void AccountThread::refresh() {
  if (!accountStore_.hasCredential() || signIn_.isPending()) return;
  if (host_.presence().isOn()) {
    host_.presence().refresh();
    return publish_state("연결 상태를 확인하고 있어요.");
  }
  accountConnection_.request("GET", "/v1/devices");
  publish_state("계정 연결을 확인했어요. 홈에서 원격 접속을 켤 수 있어요.");
}

void AccountThread::reloadPreferences(bool saved) {
  preferences_ = read_host_preferences();
  host_.presence().setUnattended(preferences_.unattended);
  // After a failed save the window shows the failure itself.
  if (saved) publish_state("접속 설정을 저장했어요.");
}

void AccountThread::prepareUpdate() {
  if (updating_ || !all_idle()) {
    return services_.emit({{"type", "updatePreparation"}, {"accepted", false}});
  }
  updating_ = true;
  resumeAfterUpdate_ = host_.presence().isOn();
  devices_.setVisible(false);
  host_.stop_host_sharing();
  keepAwake(false);
  publish_state("업데이트 설치를 준비하고 있어요.");
  services_.emit(
      {{"type", "updatePreparation"}, {"accepted", true}, {"resume", resumeAfterUpdate_}});
}

void AccountThread::cancelUpdate() {
  if (!std::exchange(updating_, false)) return;
  const bool resume = std::exchange(resumeAfterUpdate_, false) && accountConnection_.signedIn();
  if (resume) host_.presence().request(preferences_.unattended);
  publish_state(resume ? "업데이트를 취소하고 원격 접속을 복구하고 있어요."
                       : "업데이트 설치를 준비하지 못했어요.");
}

}  // namespace pelmar
