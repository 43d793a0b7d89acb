#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup/preparation_flow.h"

// The PC-preparation window: it checks and installs the gamepad bus and the virtual display, and
// records once both are installed or skipped that the PC was prepared. UI thread of the caller.
namespace pelmar {

// The optional-setup page that fills the window's client area.
class PreparationPage {
 public:
  virtual ~PreparationPage() = default;
  // Painting, colours and theme. Empty for a message that is not the page's.
  virtual std::optional<LRESULT> handleMessage(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual void show(const OptionalSetupView& view, bool canCopyError) = 0;
  virtual void showEnvironment(const std::wstring& text) = 0;
  virtual void toggleDetails() = 0;
  virtual void relayout() = 0;
  // Makes the fonts for the window's new DPI.
  virtual void changeDpi() = 0;
};

struct PreparationEnvironment {
  // Creates the page's controls in the window. May throw.
  std::function<std::unique_ptr<PreparationPage>(HWND window)> makePage;
  std::function<bool()> displayComponentInstalled;
};

// 0 when the preparation completed, 1223 when the window closed before, 170 when another window
// is open, else the error of a failed start.
int run_setup_window(HWND parent, const PreparationEnvironment& environment);

// Records the preparation without a window when both components are there already.
bool mark_setup_reviewed_when_ready(const PreparationEnvironment& environment);

// Tells why PC preparation could not start, and returns the code.
int show_setup_failure(HWND owner, DWORD code);

bool read_reviewed_version();
// Throws "PC preparation progress could not be saved.".
void save_reviewed_version();

}  // namespace pelmar
