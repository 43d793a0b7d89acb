/*
 * Declares a native settings window that holds one set of input settings, its own child controls
 * and the callback that stores a changed set. Control notifications and a key capture both lead to
 * a candidate value, which goes to the callback before it can replace the current one. Control
 * positions are kept in 96-DPI units, so a DPI change can lay them out again from the same
 * numbers.
 */
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "viewer/input/input_profile.h"

namespace pelmar {

// The keyboard-and-mouse settings of the computer being viewed. Every change is checked and saved
// at once; closing only hides the window. UI thread.
class InputSettingsWindow {
 public:
  using Save = std::function<bool(const DesktopInputSettings&)>;

  InputSettingsWindow(bool isMac, DesktopInputSettings settings, Save save);
  // A copy would share the same raw window handle, so the object stays unique.
  InputSettingsWindow(const InputSettingsWindow&) = delete;
  InputSettingsWindow& operator=(const InputSettingsWindow&) = delete;
  ~InputSettingsWindow();

  void show(HWND owner);
  void setInputState(const std::wstring& text, bool extendedInput);
  bool preTranslate(MSG& message);
  // The null test comes first so that a null argument does not match before a window exists.
  // IsChild also accepts deeper descendants.
  bool owns(HWND window) const {
    return window_ && (window == window_ || IsChild(window_, window));
  }
  HWND window() const { return window_; }

 private:
  struct Child {
    int id;
    HWND handle;
    RECT place;  // In 96-DPI units: x, y, width, height.
    int shown;   // 0 always, 1 with the help, 2 with the advanced settings.
  };

  static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK input_settings_wheel_proc(HWND, UINT, WPARAM, LPARAM, UINT_PTR,
                                                    DWORD_PTR);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  void create(HWND owner);
  HWND add(const wchar_t* type, const std::wstring& text, int id, int x, int y, int width,
           int height, int shown, DWORD style = 0);
  void addChordRow(int id, int y, bool remote);
  void makeFonts();
  void layout();
  void scrollTo(int position);
  void command(int id, int notification);
  bool apply(const DesktopInputSettings& candidate);
  void showProfile();
  void fillRules();
  void setStatus(const wchar_t* text);
  void setChordRow(int id, const InputChord& chord);
  InputChord chordRow(int id) const;
  void startCapture();
  void stopCapture();
  bool captureHangulKey(const MSG& message);
  // MulDiv rounds to the nearest unit: at 144 DPI a length of 10 becomes 15.
  int scaled(int length) const { return MulDiv(length, static_cast<int>(dpi_), 96); }
  // GetDlgItem looks at direct children only and gives null for an unknown id.
  HWND child(int id) const { return GetDlgItem(window_, id); }

  const bool isMac_;
  DesktopInputSettings settings_;
  const Save save_;
  bool extendedInput_ = false;
  UINT dpi_ = 96;
  HWND window_ = nullptr;
  GdiObject<HFONT> bodyFont_;
  GdiObject<HFONT> titleFont_;
  std::vector<Child> children_;
  bool helpShown_ = false;
  bool advancedShown_ = false;
  bool capturing_ = false;
  std::optional<std::uint32_t> capturedKey_;
  std::wstring inputState_;
  int scroll_ = 0;
  int wheelRemainder_ = 0;
};

}  // namespace pelmar
