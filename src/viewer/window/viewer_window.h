#pragma once

#include <windows.h>

#include "base/handles.h"
#include "viewer/input/viewer_input.h"
#include "viewer/session/window_link.h"

namespace pelmar {

// The window in which another computer's screen is shown. It follows the session's snapshot on a
// timer, and leaves the drawing of its surface to the decoder. UI thread.
class ViewerWindow {
 public:
  ViewerWindow(std::string sessionId, ViewerWindowCallbacks callbacks);
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;
  ~ViewerWindow() { destroy(); }

  HWND surface() const { return surface_; }
  bool owns(HWND window) const { return window == window_ || IsChild(window_, window); }

 private:
  enum class Control { disconnect = 107, status = 108, surface = 109, backToThisPc = 115 };

  static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);

  void create();
  HWND createControl(const wchar_t* className, const wchar_t* text, Control id, DWORD style);
  void destroy();

  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> handleWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> handleSurfaceMessage(UINT message);
  void followVisibility(bool shown);
  void layout();
  void refresh();
  void updateViewport();
  void requestRedraw(bool staleCheck);
  void requestClose();

  bool isOutOfSight() const { return hidden_ || IsIconic(window_); }
  int scaled(int length) const;

  const ViewerWindowCallbacks callbacks_;
  ViewerInput input_;
  GdiObject<HFONT> font_;
  HWND window_ = nullptr;
  HWND status_ = nullptr;
  HWND backToThisPc_ = nullptr;
  HWND disconnect_ = nullptr;
  HWND surface_ = nullptr;
  TimePoint nextHeartbeatAt_;
  bool hidden_ = false;
  bool wasOutOfSight_ = false;
  bool closing_ = false;
};

}  // namespace pelmar
