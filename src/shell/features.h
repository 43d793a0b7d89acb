#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/preparation.h"
#include "shell/pages/setup_pages.h"

// What the shell needs from the rest of the application. features.cpp connects each member to the
// code that does the work; tests connect their own. An empty member is a feature that is
// unavailable.
namespace pelmar {

class WindowPages;

// An outbound session together with its window. UI thread.
class OutboundViewer {
 public:
  enum class Phase { connecting, connected, ended, failed };
  struct Status {
    bool over() const { return phase == Phase::ended || phase == Phase::failed; }

    Phase phase;
    std::string failureReason;
  };

  // Destroys the window.
  virtual ~OutboundViewer() = default;
  virtual std::string sessionId() const = 0;
  virtual Status status() const = 0;
  // Creates the window and attaches the session to it. May throw.
  virtual void openWindow(std::function<void()> onDisplayFitChanged) = 0;
  virtual void tick() = 0;
  virtual void endSession() = 0;
  virtual void fail(const std::string& reason) = 0;
  virtual void close() = 0;

  virtual bool preTranslateMessage(MSG& message) = 0;
  // Whether the window is one of the viewer's, or a descendant of one.
  virtual bool ownsWindow(HWND window) const = 0;
  // May be null.
  virtual HWND settingsPanel() const = 0;
};

// The account thread, seen from outside. Destroying it stops and joins the thread.
class AccountRuntime {
 public:
  // Called on the account thread.
  using EventSink = std::function<void(Json)>;

  virtual ~AccountRuntime() = default;
  // Even a runtime that has failed for good answers with a "state".
  virtual void post(Json command) = 0;
  // The latest outbound session, without a window. Null when there is none.
  virtual std::unique_ptr<OutboundViewer> offeredViewer() = 0;
};

// Finds, downloads and stages updates in the background.
class UpdateService {
 public:
  struct State {
    bool checking = false;
    bool available = false;
    bool staged = false;
    std::wstring status;
    std::string stagedId;
  };

  virtual ~UpdateService() = default;
  virtual State state() const = 0;
  // Automatic checks are limited by the service, so it can be asked at any rate.
  virtual void check(bool manual) = 0;
  virtual void download() = 0;
  // True when the helper runs and waits for this process to end.
  virtual bool launch_update_helper(const std::string& stagedId, bool resume) = 0;
};

// The gamepad bus and the virtual display, as the settings page manages them. UI thread.
class OptionalComponents {
 public:
  virtual ~OptionalComponents() = default;
  // Both start an installer and return a status text. They may throw.
  virtual std::wstring run_gamepad_component_setup() = 0;
  virtual std::wstring run_display_component_setup(bool remove) = 0;
  virtual bool displaySetupRunning() const = 0;
  virtual void refreshRows() = 0;
  // Something may have been installed or plugged in.
  virtual void markStale() = 0;
  // Twice a second: follows the installers and makes the once-a-run offers.
  virtual void tick() = 0;
};

struct Features {
  // The roles without a window. They return the exit code and may throw.
  std::function<int(std::uint32_t processId, const std::wstring& name)> run_display_fit_watchdog;
  std::function<int(const std::string& id, std::uint32_t processId, bool resume)> run_update_helper;

  // Undoing what a crashed run left behind.
  std::function<void()> recover_displays_at_startup;
  std::function<void(std::stop_token)> recover_audio_output_at_startup;
  std::function<bool()> audio_output_restore_pending;

  // The PC-preparation window returns 0 when it was finished.
  std::function<int(HWND owner)> run_setup_window;
  std::function<bool()> mark_setup_reviewed_when_ready;

  std::function<std::unique_ptr<AccountRuntime>(AccountRuntime::EventSink, bool resumeSharing)>
      startAccount;
  // The updater posts `message` to the window whenever its state changes.
  std::function<std::unique_ptr<UpdateService>(HWND window, UINT message)> makeUpdater;
  std::function<std::unique_ptr<OptionalComponents>(HWND window, WindowPages&)> makeComponents;

  // These four run on threads that may outlive the window.
  std::function<FilePreparationResult(const PreferencesSnapshot&)> prepare_shared_folders;
  std::function<FilePreparationResult(const PreferencesSnapshot&)> prepare_receive_folder;
  std::function<void(const ReadinessChecklist&)> write_setup_diagnostics;
  std::function<ReadinessLines()> probeReadiness;

  // Throws unless the folder may be shared.
  std::function<void(const std::wstring& folder)> checkSharedRoot;
  std::function<std::string(const ReadinessChecklist&)> setupStateText;
  std::function<std::wstring()> connection_log_text;
};

// What this build has.
Features installed_features();

}  // namespace pelmar
