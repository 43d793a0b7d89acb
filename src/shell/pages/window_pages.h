#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "shell/pages/account_pages.h"
#include "shell/pages/device_pages.h"
#include "shell/pages/home_page.h"
#include "shell/pages/settings_page.h"
#include "shell/pages/setup_pages.h"

namespace pelmar {

// The pages of a top-level window and the state that they show. Every change of that state goes
// through here, and is followed by a refresh of the page that is shown. UI thread.
class WindowPages {
 public:
  // Creates all controls. Throws a runtime error.
  WindowPages(HWND window, Page firstPage);
  WindowPages(const WindowPages&) = delete;
  WindowPages& operator=(const WindowPages&) = delete;

  // Painting, colours, theme and wheel. Empty for a message that is not the pages'.
  std::optional<LRESULT> handleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  // Scrolls what is under the pointer, wherever the focus is. True when something took the message.
  bool route_mouse_wheel(const MSG& message);
  // For a new DPI.
  void createFonts();
  void refreshLayout();

  const PageState& state() const { return state_; }
  const Theme& theme() const { return controls_.theme(); }
  HomePage& home() { return home_; }
  AboutPage& about() { return about_; }
  SettingsPage& settings() { return settings_; }
  const DeviceList& devices() const { return devices_; }
  RegisteredDevicesPage& registered() { return registered_; }
  ApprovedDevicesPage& approved() { return approved_; }
  PermissionsPage& permissions() { return permissions_; }
  ReadinessPage& readiness() { return readiness_; }
  OptionalSetupPage& optionalSetup() { return optionalSetup_; }

  // False when the command opens no page. During the first run, those that do are swallowed.
  bool navigate(Command command);
  void endFirstRun();
  // Opens the permissions of the selected device and returns the command that loads them.
  Json editSelectedDevice();

  void showAccountStatus(AccountStatus status);
  void showAccountNotice(const std::wstring& text) const;
  void setAccountRequestPending(bool pending);
  void markScreenStopRequested();
  void showHostStatus(const Json& status);
  void setAudioRestorePending(bool pending);
  void showRegisteredDevices(const Json& message, const std::wstring& notice);
  void showChecklist(const ReadinessChecklist& checklist, bool preparationRunning);
  void showUpdateButtons(bool busy, bool available, bool installable, const std::wstring& status);

  enum class RequestSource { list, code };
  void beginRequest(RequestSource source, const wchar_t* notice);
  void setRequestPending(bool pending);
  // Goes beside the control from which the last request came.
  void setNotice(const std::wstring& text, bool remember = false);

 private:
  void layoutPage();
  void forgetAccount();
  HWND wheelTarget(POINT cursor, int delta) const;

  PageState state_;
  ControlSet controls_;
  PageFrame frame_;
  DeviceList devices_;
  HomePage home_;
  AccountPage account_;
  AboutPage about_;
  SettingsPage settings_;
  RegisteredDevicesPage registered_;
  ApprovedDevicesPage approved_;
  PermissionsPage permissions_;
  ReadinessPage readiness_;
  OptionalSetupPage optionalSetup_;
  FirstRunPage firstRun_;
  bool routingWheel_ = false;
};

}  // namespace pelmar
