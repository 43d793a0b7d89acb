#pragma once

#include <array>
#include <string>

#include "shell/pages/page_frame.h"

namespace pelmar {

// One line each for the screen, sound, network, firewall and power.
using ReadinessLines = std::array<std::wstring, 5>;

// Whether Windows is set up for remote access, with a way to each setting. UI thread.
class ReadinessPage {
 public:
  ReadinessPage(ControlSet& controls, PageFrame& frame);
  void layout();
  void showChecking();
  void showResult(const ReadinessLines& lines);
  void showFailure();
  void setNotice(const wchar_t* text) const;

 private:
  struct Row {
    HWND status;
    HWND openSettings;
  };

  ControlSet& controls_;
  PageFrame& frame_;
  std::array<Row, 5> rows_;
  HWND notice_;
  HWND recheck_;
  HWND installFeatures_;
};

// The only page of the PC-preparation window: the gamepad bus and the virtual display. UI thread.
class OptionalSetupPage {
 public:
  // What the preparation window derives from the state of the two components.
  struct Status {
    std::wstring gamepad;
    std::wstring display;
    std::wstring installCaption;
    std::wstring skipNote;
    bool canInstall = false;
    bool canRecheck = false;
    bool canInstallLater = false;
    bool canInstallGamepadManually = false;
    bool canCopyError = false;
  };

  OptionalSetupPage(ControlSet& controls, PageFrame& frame);
  void layout();
  // These two take effect with the next refresh.
  void showOptionalSetup(Status status) { status_ = std::move(status); }
  void toggleInstallInfo() { installInfoOpen_ = !installInfoOpen_; }
  // What the last check found of the screen, sound, network and firewall.
  void showEnvironment(const std::wstring& text) const;

 private:
  void applyStatus() const;

  ControlSet& controls_;
  PageFrame& frame_;
  Status status_;
  bool installInfoOpen_ = false;
  HWND gamepadLabel_;
  HWND gamepadStatus_;
  HWND displayLabel_;
  HWND displayStatus_;
  HWND skipNote_;
  HWND install_;
  HWND installLater_;
  HWND details_;
  HWND copyError_;
  HWND checkingText_;
  HWND recheck_;
  HWND licences_;
  HWND installManually_;
};

}  // namespace pelmar
