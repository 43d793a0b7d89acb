#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>

#include "ipc/host_control.h"
#include "shell/account_client.h"
#include "shell/account_event_queue.h"
#include "shell/approval_prompts.h"
#include "shell/device_actions.h"
#include "shell/settings_editor.h"
#include "shell/setup_actions.h"
#include "shell/tray_icon.h"
#include "shell/update_flow.h"
#include "shell/viewer_host.h"

namespace pelmar {

constexpr const wchar_t* kMainWindowClass = L"PelmarWindowsIndependent";

// Inherited from the control service. The window does not close them.
struct ServiceHostEvents {
  HANDLE quit = nullptr;
  HANDLE show = nullptr;
};

struct WindowOptions {
  // Only the window: no account, updater, settings or notification-area icon.
  bool smokeTest = false;
  bool resumeSharing = false;
  std::optional<ServiceHostEvents> serviceHost;
};

// The main window. It hands messages, commands and account events to the collaborator that they
// concern, and decides when the application ends. UI thread, but for queueAccountEvent.
class Window {
 public:
  // The window is not shown yet. `features` must outlive it. Throws "Cannot create host window".
  static std::unique_ptr<Window> create(const Features& features, const WindowOptions& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  HWND handle() const { return window_; }
  bool hasTrayIcon() const { return tray_.added(); }
  HostExitCode exitCode() const { return exitCode_; }
  // For the message loop: the wheel, the viewer's keys and Tab. True when the message is used up.
  bool preTranslateMessage(MSG& message);

 private:
  // The numbers are the trace's.
  enum class QuitReason { dialog = 0, tray = 1, update = 2, sessionEnd = 3, controlService = 4 };
  struct Creation;

  Window(HWND window, const Features& features, const WindowOptions& options);
  void startServices();
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  std::optional<LRESULT> handleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void observeMessage(UINT message, WPARAM wparam);
  void onDpiChanged(const RECT& suggested);
  void onTrayMessage(UINT mouseMessage);
  void showFailure(const std::exception& error);

  void handleCommand(Command command, UINT notification);
  void trayCommand(Command command);
  bool openPage(Command command);
  void copyConnectionLog(HWND button);
  void resetCopyButtons();

  void queueAccountEvent(Json event);
  void consumeAccountEvents();
  void applyAccountEvent(const std::string& type, const Json& event);
  void showViewerNotice(const Json& event);
  void showRelayEnrolled(const Json& event);

  void tick();
  void superviseServiceHost(const ServiceHostEvents& events);
  bool isIdle() const;
  void onCloseRequest();
  void quit(QuitReason reason);
  void stopServices();

  HWND window_;
  const Features& features_;
  WindowOptions options_;
  // The account thread uses these two, so they come before everything that could own it.
  AccountEventQueue accountEvents_;
  std::atomic<bool> quitting_ = false;

  WindowIcons icons_;
  TrayIcon tray_;
  WindowPages pages_;
  AccountClient account_;
  ViewerHost viewer_;
  UpdateFlow updates_;
  ApprovalPrompts approvals_;
  SettingsEditor settings_;
  SetupActions setup_;
  DeviceActions devices_;
  bool quitDialogOpen_ = false;
  HostExitCode exitCode_ = HostExitCode::normal;
};

}  // namespace pelmar
