#include "shell/entry/roles.h"

#include <thread>

#include "base/com.h"
#include "base/crash_handler.h"
#include "base/integrity.h"
#include "base/process.h"
#include "base/security.h"
#include "base/trace.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/user_text.h"
#include "ipc/relay_store.h"
#include "setup/preparation_window.h"
#include "shell/dialogs.h"
#include "shell/entry/runtimes.h"
#include "shell/pages/status_texts.h"
#include "shell/window.h"

namespace pelmar {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Held by the one instance of a Windows session.
class InstanceMutex {
 public:
  InstanceMutex()
      : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\PelmarWindowsHost")), error_(GetLastError()) {}

  bool failed() const { return !mutex_; }
  DWORD error() const { return error_; }
  bool heldByAnother() const { return error_ == ERROR_ALREADY_EXISTS; }
  void close() { mutex_.reset(); }

 private:
  Handle mutex_;
  DWORD error_;
};

HANDLE inherited(role::HandleValue value) { return reinterpret_cast<HANDLE>(value); }
bool is_waitable(HANDLE handle) { return WaitForSingleObject(handle, 0) != WAIT_FAILED; }
bool is_unsignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_TIMEOUT; }

void prepare_process() {
  // Otherwise a DLL in the current folder or on the user's PATH would run elevated.
  if (runs_at_high_integrity()) SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  install_crash_handler();
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

bool is_system_on_console() {
  constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";
  DWORD session = 0;
  return current_user_sid() == kLocalSystemSid &&
         ProcessIdToSessionId(GetCurrentProcessId(), &session) && session != 0 &&
         session == WTSGetActiveConsoleSessionId();
}

void pump_messages_until(HANDLE event) {
  while (MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    for (MSG message{}; PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

bool control_service_took_over(HostLaunchMode mode) {
  // This process has the right to the foreground, and the service host needs it.
  AllowSetForegroundWindow(ASFW_ANY);
  const auto reply = request_host_control(HostControlCommand::startHost, mode);
  return reply && reply->status <= HostControlStatus::deferredByUpdate;
}

void raise_running_instance() {
  HWND window = FindWindowW(L"PelmarWindowsSetup", nullptr);
  if (!window) window = FindWindowW(kMainWindowClass, nullptr);
  if (window) restore_and_raise(window);
}

// Plays each role. Main thread.
class RolePlayer {
 public:
  RolePlayer(const Features& features, int showCommand)
      : features_(features), showCommand_(showCommand) {}

  int operator()(const role::Rejected&) const { return kFailure; }

  int operator()(const role::DisplayFitWatchdog& role) const {
    if (!features_.run_display_fit_watchdog) return kFailure;
    return features_.run_display_fit_watchdog(role.processId, role.name);
  }

  int operator()(const role::UpdateHelper& role) const {
    if (!features_.run_update_helper) return kFailure;
    return features_.run_update_helper(role.updateId, role.processId, role.resume);
  }

  int operator()(const role::LogonScreen& role) const {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!is_unsignalled(inherited(role.quitEvent)) || !is_system_on_console()) return kFailure;
    if (!relay_enabled()) return kSuccess;
    enter_machine_mode();
    prepare_process();
    const Winsock winsock;
    if (!winsock.started() || !features_.startAccount) return kFailure;
    const ComApartment com(COINIT_APARTMENTTHREADED);
    const MediaRuntime media;
    // Shares at once, as the signed-in application does when it resumes sharing.
    const auto account = features_.startAccount([](const Json&) {}, /*resumeSharing=*/true);
    pump_messages_until(inherited(role.quitEvent));
    return kSuccess;
  }

  int operator()(const role::PrepareInstall&) const {
    prepare_process();
    if (read_reviewed_version()) return kSuccess;
    InstanceMutex instance;
    if (instance.failed()) return show_setup_failure(nullptr, instance.error());
    if (instance.heldByAnother()) {
      instance.close();
      MessageBoxW(nullptr,
                  localize(L"펠마르을 종료한 뒤 설치를 계속해 주세요. 진행 중인 연결은 유지돼요."),
                  L"Pelmar", MB_OK);
      return ERROR_BUSY;
    }
    if (!features_.run_setup_window) return show_setup_failure(nullptr, ERROR_NOT_SUPPORTED);
    const ComApartment com(COINIT_APARTMENTTHREADED);
    return features_.run_setup_window(nullptr);
  }

  int operator()(const role::ServiceHost& role) const {
    const ServiceHostEvents events{inherited(role.quitEvent), inherited(role.showEvent)};
    const HANDLE resumed = inherited(role.resumedEvent);
    if (!runs_at_high_integrity() || !is_waitable(events.quit) || !is_waitable(events.show) ||
        (resumed && !is_unsignalled(resumed))) {
      return kFailure;
    }
    prepare_process();
    return runApplication(role.mode, {.serviceHost = events}, Handle(resumed));
  }

  int operator()(const role::SmokeTest&) const {
    prepare_process();
    return runApplication(HostLaunchMode::show, {.smokeTest = true});
  }

  int operator()(const role::Ordinary& role) const {
    prepare_process();
    return control_service_took_over(role.mode) ? kSuccess : runApplication(role.mode, {});
  }

 private:
  int runApplication(HostLaunchMode mode, WindowOptions options, Handle resumed = {}) const {
    Winsock winsock;
    if (!winsock.started()) return kFailure;
    const ComApartment com(COINIT_APARTMENTTHREADED);
    const InstanceMutex instance;
    if (instance.failed()) return kFailure;
    if (instance.heldByAnother()) {
      raise_running_instance();
      return kSuccess;
    }
    if (!options.smokeTest && !passesPreparation(mode)) return kSuccess;
    const std::jthread audioRecovery = options.smokeTest ? std::jthread() : recoverFromLastRun();

    options.resumeSharing = mode == HostLaunchMode::resume;
    try {
      // The window, then libwebrtc's TLS and Media Foundation, then Winsock; the audio-output
      // recovery, the instance mutex and COM go last, as the scopes above end.
      const int code = runWindow(mode, options, std::move(resumed));
      winsock.stop();
      trace_event(ConnectionEvent::appRuntimeStopped);
      return code;
    } catch (const std::exception& error) {
      MessageBoxW(nullptr, notice_text(user_error_text(error.what())).c_str(), L"Pelmar Windows",
                  MB_ICONERROR);
      return kFailure;
    }
  }

  bool passesPreparation(HostLaunchMode mode) const {
    if (!features_.run_setup_window || read_reviewed_version()) return true;
    // Nobody asked for a window.
    if (mode == HostLaunchMode::background) return false;
    const auto& markReviewed = features_.mark_setup_reviewed_when_ready;
    return (markReviewed && markReviewed()) || features_.run_setup_window(nullptr) == kSuccess;
  }

  std::jthread recoverFromLastRun() const {
    if (features_.recover_displays_at_startup) features_.recover_displays_at_startup();
    if (!features_.recover_audio_output_at_startup) return {};
    return std::jthread([this](const std::stop_token& stop) {
      ignore_failure([&] { features_.recover_audio_output_at_startup(stop); });
    });
  }

  int runWindow(HostLaunchMode mode, const WindowOptions& options, Handle resumed) const {
    const MediaRuntime media;
    const std::unique_ptr<Window> window = Window::create(features_, options);
    // Without the icon there would be no way to reach a hidden window.
    const bool hidden = mode == HostLaunchMode::background && window->hasTrayIcon();
    ShowWindow(window->handle(), hidden ? SW_HIDE : showCommand_);
    if (resumed) SetEvent(resumed.get());
    resumed.reset();

    for (MSG message{}; GetMessageW(&message, nullptr, 0, 0) > 0;) {
      if (window->preTranslateMessage(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return static_cast<int>(window->exitCode());
  }

  const Features& features_;
  int showCommand_;
};

}  // namespace

int run_role(const role::Role& role, const Features& features, int showCommand) noexcept {
  int code = kFailure;
  ignore_failure([&] { code = std::visit(RolePlayer(features, showCommand), role); });
  return code;
}

}  // namespace pelmar
