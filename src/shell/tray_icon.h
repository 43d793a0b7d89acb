#pragma once

#include <windows.h>

#include <string>

#include "base/handles.h"
#include "shell/command.h"
#include "shell/pages/page_state.h"

namespace pelmar {

// A window's big and small icon, at its DPI. UI thread.
class WindowIcons {
 public:
  explicit WindowIcons(HWND window) : window_(window) { updateDpiIcons(); }

  // Keeps the old pair when loading fails.
  void updateDpiIcons();
  HICON smallIcon() const;

 private:
  HWND window_;
  IconHandle big_;
  IconHandle small_;
};

// The icon in the notification area. UI thread.
class TrayIcon {
 public:
  // Its lParam is the mouse message.
  static constexpr UINT kMessage = WM_APP + 4;

  TrayIcon(HWND window, const WindowIcons& icons) : window_(window), icons_(icons) {}
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() { remove(); }

  bool added() const { return trayIconAdded_; }
  // Adds the icon, or refreshes it.
  void updateTrayIcon();
  // For a new taskbar, which knows nothing of the old one's icons.
  void addAgain();
  void remove();
  void showTrayBalloon(const std::wstring& title, const std::wstring& text);

  // Shows the menu at the pointer and sends the choice to the window as WM_COMMAND.
  void showMenu(const PageState& state, HWND allowControlBox) const;

 private:
  HWND window_;
  const WindowIcons& icons_;
  bool trayIconAdded_ = false;
};

}  // namespace pelmar
