#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "setup/optional_components.h"

namespace pelmar {

// What the main window shows of the optional components, and where. Set by the window.
struct ComponentRowsView {
  std::function<bool()> settingsShown;
  std::function<bool()> viewerConnected;
  std::function<void(const std::wstring&)> showGamepadStatus;
  std::function<void(const std::wstring&)> showDisplayStatus;
  std::function<void(bool checked, bool enabled)> showHeadless;
  std::function<void(const std::wstring&)> showStatusLine;
  // A Yes/No question owned by the main window.
  std::function<bool(const std::wstring&)> confirm;
  // Shows the settings page and starts the display component's installation there.
  std::function<void()> installDisplayComponent;
};

// How the virtual display component is found. Empty members count as "not installed".
struct DisplayComponentProbes {
  std::function<bool()> installed;
  std::function<bool()> updateNeeded;
  std::function<std::wstring()> deviceName;
  // Takes the virtual display away once a physical monitor is back.
  std::function<void()> removeVirtualDisplay;
};

// The display row's text. Reads and closes a finished script's handle.
std::wstring display_component_status(DisplayComponentProcess& script, bool headless,
                                      const DisplayComponentProbes& probes);

// The gamepad and display rows of the settings page and the once-a-run admin offer. UI thread.
class ComponentRows {
 public:
  ComponentRows(HWND window, ComponentRowsView view, DisplayComponentProbes probes)
      : window_(window), view_(std::move(view)), probes_(std::move(probes)) {}

  std::wstring setUpGamepad() { return run_gamepad_component_setup(gamepad_, window_, false); }
  std::wstring setUpDisplay(bool remove) {
    return run_display_component_setup(display_, window_, remove);
  }
  bool displaySetupRunning() const { return component_operation_running(display_.process); }
  void refreshRows();
  void markStale() { rowsPending_ = true; }
  // Every 500 ms: the once-a-run offers, the virtual display's clean-up and the rows.
  void offer_display_component_update();

 private:
  void refreshGamepadStatus();
  void refreshDisplayStatus();
  void offer_admin_control_setup();
  void askDisplayUpdate();

  const HWND window_;
  const ComponentRowsView view_;
  const DisplayComponentProbes probes_;
  Handle gamepad_;
  DisplayComponentProcess display_;
  Handle admin_;
  bool adminOffered_ = false;
  bool updateOffered_ = false;
  bool rowsPending_ = true;
  ULONGLONG nextDisplayCleanup_ = 0;
};

}  // namespace pelmar
