#pragma once

#include <string>

#include "shell/account_client.h"
#include "shell/folder_preparation.h"

namespace pelmar {

// Saves what the user changes in the settings, and puts the controls back when that fails.
// UI thread.
class SettingsEditor {
 public:
  // With `dryRun` nothing is read or written, and nothing outside the window is touched.
  SettingsEditor(HWND window, WindowPages& pages, AccountClient& account, const Features& features,
                 bool dryRun);
  SettingsEditor(const SettingsEditor&) = delete;
  SettingsEditor& operator=(const SettingsEditor&) = delete;

  // Shows the stored settings and starts checking them.
  void load(bool repairMovedLoginItem);
  void tick() { preparation_.collectFolderPreparation(); }
  // False when the command is not about a setting.
  bool handleCommand(Command command, UINT notification);
  // Opens a folder or an address, or says that it could not.
  void openPath(const std::wstring& path);
  // A switch flips itself, even when its command is then ignored.
  void showStoredSwitches();

 private:
  void showStoredPreferences();
  // Throws when the save fails.
  void store(const HostPreferences& preferences);
  void applyPreferences(const HostPreferences& preferences, int selectedLocation);
  void saveSettingsPage(bool loginItemChanged);
  bool saveLoginItem(bool on);
  void onLanguageList(UINT notification);
  void queueLanguageChoice(HWND list);
  void saveLanguage();
  void saveLockPasswordEnrollment();
  void showEnrollmentAgain();
  void copyPreparationError();

  void chooseFolder(bool receive);
  void removeSharedLocation();
  void openSharedLocation();
  void checkFolder(const std::wstring& folder) const;
  void saveFolders(const HostPreferences& preferences, int selectedLocation);
  // Inside a catch handler. The checklist says what went wrong, so the focus goes there.
  void showFailure(FolderPreparation::Item item, SetupStage stage);

  HWND window_;
  WindowPages& pages_;
  AccountClient& account_;
  const Features& features_;
  bool dryRun_;
  bool languageChoiceQueued_ = false;
  FolderPreparation preparation_;
};

const wchar_t* setting_not_saved_text();

}  // namespace pelmar
