#pragma once

#include <array>
#include <string>

#include "shell/pages/page_state.h"
#include "shell/ui/control_set.h"

namespace pelmar {

// The navigation rail, and the controls that several pages show. UI thread.
class PageFrame {
 public:
  explicit PageFrame(ControlSet& controls);

  // Sets what does not depend on the page, and places the rail.
  void refresh(const PageState& state);
  void placeHeader(const wchar_t* titleText, const wchar_t* subtitleText);
  // The taller header of the preparation pages.
  void placeHeader(const wchar_t* titleText, const wchar_t* subtitleText, int titleTop,
                   int subtitleTop);
  // The heading and its text at the top of the page's card.
  void placeSection(const std::wstring& headingText, int headingTop, const std::wstring& detailText,
                    int detailTop, int detailHeight);

 private:
  void placeRail(const PageState& state);

  ControlSet& controls_;
  std::array<HWND, 4> rail_;
  HWND updateAvailable_;
  HWND title_;
  HWND subtitle_;

 public:
  const HWND heading;
  const HWND detail;
  const HWND accountNotice;
  const HWND signInOrOut;
  const HWND cancelSignIn;
  const HWND reopenBrowser;
  const HWND refreshStatus;
  const HWND readiness;
  const HWND backToAccount;
};

}  // namespace pelmar
