/*
 * Declares the settings page, which owns its scrolling sheet and the fonts of the language list,
 * and refers to the control set and page state of its owner. Callers push values in through the
 * show functions, read choices back through the matching getters, and run a layout pass to bring
 * the state-dependent texts and enabled states up to date. Most of these functions are const
 * because they change windows and not members.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/handles.h"
#include "base/preferences.h"
#include "shell/pages/page_state.h"
#include "shell/ui/scroll_sheet.h"

namespace pelmar {

// The settings sheet. It shows values and tells what was chosen; SettingsEditor saves. UI thread.
class SettingsPage {
 public:
  // Both references are kept, so controls and state have to outlive the page.
  SettingsPage(ControlSet& controls, const PageState& state, const std::wstring& versionText);
  // The sheet's message handler holds a pointer to this object, which a copy would not update.
  // Deleting the copy operations also rules out moving.
  SettingsPage(const SettingsPage&) = delete;
  SettingsPage& operator=(const SettingsPage&) = delete;

  void layoutSettings();
  HWND viewport() const { return sheet_.viewport(); }
  void scrollToTop() { sheet_.setScroll(0); }
  void scrollToUpdates();

  // Throws std::out_of_range for an id that was never added. Plain labels are not found here; they
  // have members of their own.
  HWND control(Command id) const { return byId_.at(id); }
  void showSwitches(const HostPreferences& preferences) const;
  // Overwrites the members that have a switch here.
  void readSwitches(HostPreferences& preferences) const;
  // Takes effect fully with the next refresh.
  void showFolders(const HostPreferences& preferences, int selectedLocation);
  // Negative when there is none.
  int selectedLocation() const;

  void showUpdate(bool busy, bool available, bool installable, const std::wstring& status) const;
  void showDisplayStatus(const std::wstring& text) const;
  void showGamepadStatus(const std::wstring& text) const;
  void showStoredLanguage() const;
  // The position in the list: 0 is the item in the interface language, and k stands for language k
  // - 1.
  int selectedLanguage() const;
  void showMacDisplayFit() const;
  // The faces of the languages' own names at `dpi`.
  void createLanguageFonts(UINT dpi);
  void drawLanguageItem(const DRAWITEMSTRUCT& item) const;

 private:
  HWND header(const wchar_t* text);
  HWND note(const wchar_t* text, Tone tone = Tone::secondary);
  void add(Command id, HWND control);
  void createButtons();
  void createSwitches();
  void createChoices();
  void onDisplayFitChanged(bool save) const;
  std::optional<LRESULT> onSheetMessage(UINT message, WPARAM wparam, LPARAM lparam) const;

  void refreshStates() const;
  void place(Command id, const Box& box) { sheet_.place(control(id), box); }
  void placeGeneral(int width);
  void placeFiles(int width);
  void placeWaiting(int width);
  void placeAdvanced(int width);

  // Has to stay ahead of the label members, since header() and note() use it while those are being
  // initialised.
  ControlSet& controls_;
  const PageState& state_;
  ScrollSheet sheet_;
  std::map<Command, HWND> byId_;
  // By face name. A font may be null if it could not be created; drawing then falls back to the
  // body font.
  std::map<std::wstring, GdiObject<HFONT>> languageFonts_;
  // Set by showFolders and read by refreshStates.
  bool sharedLocationsPresent_ = false;

  HWND title_;
  HWND subtitle_;
  HWND languageHeader_;
  HWND readinessHeader_;
  HWND readinessSummary_;
  HWND accessHeader_;
  HWND unattendedNote_;
  HWND filesHeader_;
  HWND receiveFolder_;
  HWND curtainHeader_;
  HWND curtainStatus_;
  HWND startupHeader_;
  HWND displayStatus_;
  HWND advancedHeader_;
  HWND gamepadHeader_;
  HWND gamepadStatus_;
  HWND fitHeader_;
  HWND fitScaleValue_;
  HWND updateHeader_;
  HWND version_;
  HWND updateNote_;
};

}  // namespace pelmar
