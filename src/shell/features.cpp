#include "shell/features.h"

#include "account/agent_lock_screen.h"
#include "account/windows_account.h"
#include "base/error.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "capture/audio_output_isolation.h"
#include "display/display_fit_watchdog.h"
#include "display/recovery_record.h"
#include "display/virtual_display_client.h"
#include "display/virtual_display_names.h"
#include "files/folder_preparation_steps.h"
#include "i18n/ui_font.h"
#include "setup/component_rows.h"
#include "setup/diagnostic_report.h"
#include "setup/preparation_window.h"
#include "setup/readiness.h"
#include "setup/setup_logs.h"
#include "setup/update_helper.h"
#include "setup/updater.h"
#include "shell/command.h"
#include "shell/pages/window_pages.h"
#include "update/update_download.h"
#include "viewer/session/viewer_session.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

class InstalledViewer : public OutboundViewer {
 public:
  explicit InstalledViewer(std::shared_ptr<ViewerSession> session) : session_(std::move(session)) {}
  ~InstalledViewer() override {
    // The decoder must have stopped before the window that it draws into goes.
    if (window_) session_->close();
  }

  std::string sessionId() const override { return session_->authentication().sessionId(); }
  Status status() const override {
    using enum ViewerSession::State;
    const ViewerSessionStatus status = session_->status();
    const Phase phase = status.state == failed  ? Phase::failed
                        : status.state == ended ? Phase::ended
                        : status.state == live  ? Phase::connected
                                                : Phase::connecting;
    return {phase, status.failureReason};
  }

  // Only a Mac's display fit is ever saved.
  void openWindow(std::function<void()> fitSaved) override {
    window_.emplace(
        sessionId(),
        session_->macHost() ? ViewerWindow::Platform::mac : ViewerWindow::Platform::windows,
        session_->windowCallbacks());
    window_->setFitSaved(std::move(fitSaved));
    session_->attach(window_->surface());
  }
  void tick() override { session_->tick(monotonic_now()); }
  void endSession() override { session_->endSession(); }
  void fail(const std::string& reason) override { session_->fail(reason); }
  void close() override { session_->close(); }

  bool preTranslateMessage(MSG& message) override {
    return window_ && window_->preTranslateMessage(message);
  }
  bool ownsWindow(HWND window) const override { return window_ && window_->owns(window); }
  HWND settingsPanel() const override { return window_ ? window_->settingsPanel() : nullptr; }

 private:
  const std::shared_ptr<ViewerSession> session_;
  std::optional<ViewerWindow> window_;
};

class InstalledAccount : public AccountRuntime {
 public:
  InstalledAccount(EventSink sink, bool resumeSharing)
      : account_(std::move(sink), {.resumeSharing = resumeSharing,
                                   .makePeer = make_host_peer,
                                   .makeViewer = make_viewer_link,
                                   .lockScreen = make_agent_lock_screen()}) {}

  void post(Json command) override { account_.post(std::move(command)); }
  std::unique_ptr<OutboundViewer> offeredViewer() override {
    const std::shared_ptr<ViewerLink> link = account_.viewerSession();
    return link ? std::make_unique<InstalledViewer>(link->session()) : nullptr;
  }

 private:
  WindowsAccount account_;
};

class InstalledUpdater : public UpdateService {
 public:
  InstalledUpdater(HWND window, UINT message)
      : updater_(window, message, std::nullopt, decode_update_key(), fetch_update_resource, {}) {}

  State state() const override {
    const Updater::Snapshot snapshot = updater_.snapshot();
    return {snapshot.busy, snapshot.offered, snapshot.staged, snapshot.statusText,
            snapshot.stagedId};
  }
  void check(bool manual) override { updater_.check(manual); }
  void download() override { updater_.download(); }
  bool launch_update_helper(const std::string& stagedId, bool resume) override {
    return pelmar::launch_update_helper(stagedId, resume);
  }

 private:
  Updater updater_;
};

DisplayComponentProbes display_component_probes() {
  return {.installed = virtual_display_component_installed,
          .updateNeeded = virtual_display_update_needed,
          .deviceName = virtual_display_device_name,
          .removeVirtualDisplay = remove_virtual_display};
}

class InstalledComponents : public OptionalComponents {
 public:
  InstalledComponents(HWND window, WindowPages& pages)
      : rows_(window, view(window, pages), display_component_probes()) {}

  std::wstring run_gamepad_component_setup() override { return rows_.setUpGamepad(); }
  std::wstring run_display_component_setup(bool remove) override {
    return rows_.setUpDisplay(remove);
  }
  bool displaySetupRunning() const override { return rows_.displaySetupRunning(); }
  void refreshRows() override { rows_.refreshRows(); }
  void markStale() override { rows_.markStale(); }
  void tick() override { rows_.offer_display_component_update(); }

 private:
  static ComponentRowsView view(HWND window, WindowPages& pages) {
    return {
        .settingsShown = [&pages] { return pages.state().page == Page::settings; },
        .viewerConnected = [&pages] { return pages.state().account.connected; },
        .showGamepadStatus =
            [&pages](const std::wstring& text) { pages.settings().showGamepadStatus(text); },
        .showDisplayStatus =
            [&pages](const std::wstring& text) { pages.settings().showDisplayStatus(text); },
        .showHeadless =
            [&pages](bool checked, bool enabled) {
              const HWND box = pages.settings().control(Command::headlessDisplay);
              set_checked(box, checked);
              EnableWindow(box, enabled);
            },
        .showStatusLine = [&pages](const std::wstring& text) { pages.showAccountNotice(text); },
        .confirm =
            [window](const std::wstring& question) {
              return MessageBoxW(window, question.c_str(), L"Pelmar",
                                 MB_YESNO | MB_ICONQUESTION | ui_message_box_style()) == IDYES;
            },
        .installDisplayComponent =
            [window] {
              SendMessageW(window, WM_COMMAND, static_cast<WPARAM>(Command::settings), 0);
              SendMessageW(window, WM_COMMAND, static_cast<WPARAM>(Command::installDisplay), 0);
            },
    };
  }

  ComponentRows rows_;
};

// Page 10 of a control set, as the whole of the PC-preparation window.
class InstalledPreparationPage : public PreparationPage {
 public:
  explicit InstalledPreparationPage(HWND window) : pages_(window, Page::optionalSetup) {}

  std::optional<LRESULT> handleMessage(UINT message, WPARAM wparam, LPARAM lparam) override {
    return pages_.handleMessage(message, wparam, lparam);
  }
  void show(const OptionalSetupView& view, bool canCopyError) override {
    pages_.optionalSetup().showOptionalSetup({
        .gamepad = view.gamepad,
        .display = view.display,
        .installCaption = view.installCaption,
        .skipNote = view.description,
        .canInstall = view.canInstall,
        .canRecheck = view.canRecheck,
        .canInstallLater = view.canInstallLater,
        .canInstallGamepadManually = view.canInstallGamepadManually,
        .canCopyError = canCopyError,
    });
    pages_.refreshLayout();
  }
  void showEnvironment(const std::wstring& text) override {
    pages_.optionalSetup().showEnvironment(text);
  }
  void toggleDetails() override { pages_.optionalSetup().toggleInstallInfo(); }
  void relayout() override { pages_.refreshLayout(); }
  void changeDpi() override { pages_.createFonts(); }

 private:
  WindowPages pages_;
};

PreparationEnvironment preparation_environment() {
  return {
      .makePage = [](HWND window) { return std::make_unique<InstalledPreparationPage>(window); },
      .displayComponentInstalled = virtual_display_component_installed};
}

}  // namespace

Features installed_features() {
  return {
      .run_display_fit_watchdog = run_display_fit_watchdog,
      .run_update_helper =
          [](const std::string& id, std::uint32_t processId, bool resume) {
            // Without a valid key nothing staged can be trusted.
            PublicKey key;
            if (!ignore_failure([&] { key = decode_update_key(); })) return 1;
            return run_update_helper(id, processId, resume, {.publicKey = key, .relaunch = true});
          },
      .recover_displays_at_startup = recover_displays_at_startup,
      .recover_audio_output_at_startup =
          [](std::stop_token stop) { recover_audio_output_at_startup(std::move(stop)); },
      .audio_output_restore_pending = [] { return audio_output_restore_pending(); },
      .run_setup_window =
          [](HWND owner) { return run_setup_window(owner, preparation_environment()); },
      .mark_setup_reviewed_when_ready =
          [] { return mark_setup_reviewed_when_ready(preparation_environment()); },
      .startAccount =
          [](AccountRuntime::EventSink sink, bool resumeSharing) {
            return std::make_unique<InstalledAccount>(std::move(sink), resumeSharing);
          },
      .makeUpdater =
          [](HWND window, UINT message) {
            return std::make_unique<InstalledUpdater>(window, message);
          },
      .makeComponents =
          [](HWND window, WindowPages& pages) {
            return std::make_unique<InstalledComponents>(window, pages);
          },
      .prepare_shared_folders = prepare_shared_folders,
      .prepare_receive_folder = prepare_receive_folder,
      .write_setup_diagnostics =
          [](const ReadinessChecklist& checklist) {
            write_setup_diagnostics(SetupDiagnostics(checklist));
          },
      .probeReadiness = probe_input_desktop,
      .checkSharedRoot = check_shared_root,
      .setupStateText =
          [](const ReadinessChecklist& checklist) {
            return SetupDiagnostics(checklist).stateText();
          },
      .connection_log_text = [] { return utf8_to_wide_or_empty(connection_log_text()); },
  };
}

}  // namespace pelmar
