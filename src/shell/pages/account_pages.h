#pragma once

#include <string>

#include "shell/pages/page_frame.h"

namespace pelmar {

// Signing in and out, and the way to the account's devices. UI thread.
class AccountPage {
 public:
  AccountPage(ControlSet& controls, const PageState& state, PageFrame& frame);
  void layout();

 private:
  ControlSet& controls_;
  const PageState& state_;
  PageFrame& frame_;
  HWND copySignInLink_;
  HWND registeredDevices_;
  HWND approvedDevices_;
};

// The version and what the host session streams. UI thread.
class AboutPage {
 public:
  AboutPage(ControlSet& controls, const PageState& state, PageFrame& frame,
            std::wstring versionText);
  void layout();
  void refreshInfoStatus() const;
  HWND copyLogButton() const { return copyLog_; }

 private:
  ControlSet& controls_;
  const PageState& state_;
  PageFrame& frame_;
  std::wstring versionText_;
  HWND infoStatus_;
  HWND copyLog_;
};

// Leads a new user through folders, sign-in and remote access, in that order. UI thread.
class FirstRunPage {
 public:
  FirstRunPage(ControlSet& controls, const PageState& state, PageFrame& frame);
  void layout();

 private:
  void placeTexts(const wchar_t* title, const wchar_t* heading);
  void placeFolderStep();
  void placeSignInStep();
  void placeRemoteAccessStep();

  ControlSet& controls_;
  const PageState& state_;
  PageFrame& frame_;
  HWND prepareAgain_;
  HWND viewMyComputers_;
  HWND setUpLater_;
  HWND copyError_;
  HWND note_;
};

}  // namespace pelmar
