#pragma once

#include <optional>
#include <string>

#include "shell/pages/device_list.h"
#include "shell/pages/page_frame.h"
#include "shell/ui/scroll_sheet.h"

namespace pelmar {

// This PC's state, the computers to connect to, and connecting by code. UI thread.
class HomePage {
 public:
  HomePage(ControlSet& controls, const PageState& state, PageFrame& frame, DeviceList& devices);
  HomePage(const HomePage&) = delete;
  HomePage& operator=(const HomePage&) = delete;

  void layoutHome();
  HWND viewport() const { return sheet_.viewport(); }

  // The ten digits in the code input, if it holds a code.
  std::optional<std::string> enteredCode() const;
  void updateCodeInput();
  void focusConnectButton() const { SetFocus(connect_); }
  void setCodeNotice(const std::wstring& text) const;
  void show_pc_code(const std::wstring& code) const;
  // The one text here that follows the host status.
  void refreshHeroDetail() const;
  HWND copyLogButton() const { return copyLog_; }

 private:
  struct Sections;

  HWND label(const wchar_t* text, Font font, Tone tone = Tone::primary);
  HWND button(Command id, const wchar_t* text, ButtonLook look = {});
  void placeHero(int width);
  void placeComputers(int width, const Sections& sections);
  void placeCodeInput(int width, const Sections& sections);
  void placeOwnCode(int width, const Sections& sections);
  std::optional<LRESULT> onCodeInputMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void paintPlaceholder(HDC dc) const;

  ControlSet& controls_;
  const PageState& state_;
  PageFrame& frame_;
  DeviceList& devices_;
  ScrollSheet sheet_;
  HWND thisPc_;
  HWND stopScreen_;
  HWND toggleSharing_;
  HWND computersHeading_;
  HWND cancelRequest_;
  HWND goToSignIn_;
  HWND codeHeading_;
  HWND codeInput_;
  HWND connect_;
  HWND codeNotice_;
  HWND copyLog_;
  HWND ownCodeHeading_;
  HWND ownCode_;
  HWND copyCode_;
  HWND toggleCode_;
  HWND codeDetail_;
};

}  // namespace pelmar
