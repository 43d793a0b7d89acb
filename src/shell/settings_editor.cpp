/*
 * Carries out the settings commands: it reads the controls, saves the preferences and brings the
 * pages, the account client and the folder preparation into line with the result. Most changes
 * follow one path: read the stored preferences, change the affected fields, store them, then start
 * the folder preparation again. A failed save shows the stored values again and records the
 * failure in the readiness checklist. Language, login item and lock password enrollment are saved
 * by calls of their own. In a dry run no command is handled and nothing is opened.
 */
#include "shell/settings_editor.h"

#include <algorithm>

#include "base/login_item.h"
#include "base/shell.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/language.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "shell/dialogs.h"

namespace pelmar {
namespace {

// The language list's own notification, which the window posts to itself once a choice is made.
constexpr WORD kLanguageChosen = 0x7F01;

// Returns the folder's place among the shared locations.
// The index of the folder among the locations; empty when it is new and 16 are shared already.
std::optional<int> add_shared_location(HostPreferences& preferences, const std::wstring& folder) {
  // Runs before and after the insertion, so the result is the place in the list as sharedLocations
  // builds it, not a guess from the field that was filled.
  const auto indexOfFolder = [&] {
    const std::vector<std::wstring> locations = preferences.sharedLocations();
    const auto found = std::ranges::find_if(
        locations, [&](const std::wstring& each) { return equal_ignoring_case(each, folder); });
    return found == locations.end() ? -1 : static_cast<int>(found - locations.begin());
  };
  // A folder that is shared already, in whatever letter case, leaves the preferences as they are
  // and gives its present index. The limit is checked for new folders alone, so choosing a known
  // one works even with a full list.
  if (indexOfFolder() < 0) {
    if (preferences.sharedLocations().size() >= kMaxSharedLocations) return std::nullopt;
    // The main folder is filled first; later ones go to the additional list.
    if (preferences.sharedFolder.empty()) {
      preferences.sharedFolder = folder;
    } else {
      preferences.additionalSharedFolders.push_back(folder);
    }
  }
  return indexOfFolder();
}

// After the program was moved, the Run value still names the old place.
void repair_moved_login_item() {
  // Registers again only if the person wants the login item and the entry differs. An entry that
  // is missing is not created here.
  if (read_host_preferences().loginItem &&
      check_login_item().reason == SetupReason::differentStartup) {
    set_login_item(true);
  }
}

}  // namespace

const wchar_t* setting_not_saved_text() {
  return localize(L"설정을 저장하지 못했어요. 이전 설정을 유지했어요.");
}

// The callbacks capture this, so the editor must stay at one address for as long as the
// preparation can call them.
SettingsEditor::SettingsEditor(HWND window, WindowPages& pages, AccountClient& account,
                               const Features& features, bool dryRun)
    : window_(window),
      pages_(pages),
      account_(account),
      features_(features),
      dryRun_(dryRun),
      preparation_(features, {.onChecklistChanged =
                                  [this] {
                                    pages_.showChecklist(preparation_.checklist(),
                                                         preparation_.running());
                                    account_.finishFirstRunPreparation();
                                  },
                              .onDefaultsStored =
                                  [this] {
                                    // The defaults were written to storage by the preparation, so
                                    // they are read back for the page before the account client is
                                    // told of the change.
                                    applyPreferences(read_host_preferences(), 0);
                                    account_.postType("preferences");
                                  }}) {}

void SettingsEditor::load(bool repairMovedLoginItem) {
  // Comes before the login item is checked, so that the check sees the repaired entry. A failed
  // repair is ignored and does not keep the stored settings from being shown.
  if (repairMovedLoginItem) ignore_failure(repair_moved_login_item);
  showStoredPreferences();
  preparation_.prepareLoginItem(false);
}

// True means that the command belongs to this class, even if it had nothing to do, as with a
// disabled box. The notification code matters to the language list alone.
bool SettingsEditor::handleCommand(Command command, UINT notification) {
  if (dryRun_) return false;
  switch (command) {
    case Command::startSharing:
    case Command::keepAwake:
    case Command::loginItem:
    case Command::allowControl:
    case Command::allowClipboard:
    case Command::allowFileRead:
    case Command::allowFileWrite:
    case Command::curtainOnConnect:
      // One click saves every switch of the page, but the startup registration is touched only
      // when its own box was clicked.
      saveSettingsPage(command == Command::loginItem);
      break;
    case Command::trayAllowControl:
      // The tray has no state of its own: it flips the box on the settings page and saves as a
      // click there would. A disabled box also blocks the tray command.
      if (const HWND box = pages_.settings().control(Command::allowControl); IsWindowEnabled(box)) {
        set_checked(box, !is_checked(box));
        saveSettingsPage(false);
      }
      break;
    case Command::language:
      onLanguageList(notification);
      break;
    case Command::addSharedLocation:
      chooseFolder(false);
      break;
    case Command::changeReceiveFolder:
      chooseFolder(true);
      break;
    case Command::removeSharedLocation:
      removeSharedLocation();
      break;
    case Command::openSharedLocation:
      openSharedLocation();
      break;
    case Command::prepareAgain:
    case Command::recheckPreparation:
      preparation_.prepareLoginItem(true);
      break;
    case Command::setUpLater:
      if (pages_.state().firstRunPreparation) preparation_.markDone();
      break;
    case Command::copyPreparationError:
    case Command::copyPreparationErrorOnSettings:
      copyPreparationError();
      break;
    case Command::lockPasswordEnrollment:
      saveLockPasswordEnrollment();
      break;
    case Command::showEnrollmentAgain:
      showEnrollmentAgain();
      break;
    default:
      return false;
  }
  return true;
}

void SettingsEditor::showStoredSwitches() {
  pages_.settings().showSwitches(read_host_preferences());
  // These two settings are not part of HostPreferences and are read by their own functions.
  set_checked(pages_.settings().control(Command::headlessDisplay), read_headless_display());
  set_checked(pages_.approved().lockPasswordBox(), read_lock_password_enrollment());
}

void SettingsEditor::showStoredPreferences() {
  showStoredSwitches();
  applyPreferences(read_host_preferences(), 0);
}

// Callers can rely on the save having succeeded when this returns. After a failure the exception
// goes on to them, so their next steps are skipped and they can record it.
void SettingsEditor::store(const HostPreferences& preferences) {
  try {
    save_host_preferences(preferences);
  } catch (...) {
    // A save can fail halfway, and then only the registry knows what holds: the runtime reads it
    // again too, but does not say that the settings were saved.
    account_.post({{"type", "preferences"}, {"saved", false}});
    showStoredPreferences();
    throw;
  }
  account_.postType("preferences");
}

// Shows folders without saving them. Callers pass what is stored already, so that the page does
// not promise more than what holds.
void SettingsEditor::applyPreferences(const HostPreferences& preferences, int selectedLocation) {
  pages_.settings().showFolders(preferences, selectedLocation);
  pages_.refreshLayout();
}

void SettingsEditor::saveSettingsPage(bool loginItemChanged) {
  // Starts from the stored values, so that fields without a switch, such as the folders, survive
  // the save.
  HostPreferences preferences = read_host_preferences();
  pages_.settings().readSwitches(preferences);
  // The registration goes first. If it fails, the preferences are not written and do not claim a
  // login item that is missing.
  if (loginItemChanged && !saveLoginItem(preferences.loginItem)) return;
  try {
    store(preferences);
  } catch (...) {
    return showFailure(&ReadinessChecklist::shared, SetupStage::saveSettings);
  }
  preparation_.startFolderPreparation();
}

bool SettingsEditor::saveLoginItem(bool on) {
  try {
    set_login_item(on);
  } catch (...) {
    // Puts this one box back to the stored value, since the click has changed it already.
    set_checked(pages_.settings().control(Command::loginItem), read_host_preferences().loginItem);
    showFailure(&ReadinessChecklist::login, SetupStage::registerStartup);
    return false;
  }
  preparation_.record(&ReadinessChecklist::login,
                      {on ? PreparationState::ready : PreparationState::off});
  return true;
}

// Call it from inside a catch block, because the failure is taken from the exception being
// handled. The item is a member pointer that names the checklist entry to mark.
void SettingsEditor::showFailure(FolderPreparation::Item item, SetupStage stage) {
  preparation_.recordCurrentException(item, stage);
  const HWND recheck = pages_.settings().control(Command::recheckPreparation);
  // Moves to the button for trying again, but only when it can be seen; on another page the focus
  // stays where it is.
  if (IsWindowVisible(recheck)) SetFocus(recheck);
}

// A choice is made by a click or Enter in the list, the same language again included, or by a key
// on the closed list. Every arrow key in the open list changes the selection, but only its closing
// chooses; a message box at each step would interrupt the person.
void SettingsEditor::onLanguageList(UINT notification) {
  const HWND list = pages_.settings().control(Command::language);
  switch (notification) {
    case CBN_SELENDOK:
      return queueLanguageChoice(list);
    case CBN_SELCHANGE:
      // With the list closed, a key has made the final choice. With it open, the selection may
      // still move, so this waits for the list to close.
      if (!SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0)) queueLanguageChoice(list);
      return;
    case CBN_SELENDCANCEL:
      // A cancel can also arrive after a choice was queued. Restoring the stored language then
      // would discard the choice before it is saved.
      if (!languageChoiceQueued_) pages_.settings().showStoredLanguage();
      return;
    case kLanguageChosen:
      // Cleared before saving, because the message box there runs its own message loop and a later
      // choice must be able to queue again.
      languageChoiceQueued_ = false;
      return saveLanguage();
    default:
      return;
  }
}

// One choice makes the list send several notifications, in an order that Windows leaves open. The
// choice is saved once, after the last of them.
void SettingsEditor::queueLanguageChoice(HWND list) {
  if (std::exchange(languageChoiceQueued_, true)) return;
  // Packed like a control's own notification, with the command in the low word and the code in the
  // high word, so it comes back to onLanguageList by the same route.
  const WPARAM command = MAKEWPARAM(static_cast<WORD>(Command::language), kLanguageChosen);
  // If the message cannot be posted, the choice is saved at once instead of being lost, and the
  // flag is cleared so that it does not block later choices.
  if (!PostMessageW(window_, WM_COMMAND, command, reinterpret_cast<LPARAM>(list))) {
    languageChoiceQueued_ = false;
    saveLanguage();
  }
}

void SettingsEditor::saveLanguage() {
  if (save_ui_language_preference(pages_.settings().selectedLanguage())) {
    MessageBoxW(window_, localize(L"언어 변경은 다음 실행 때 적용됩니다."), L"Pelmar",
                MB_ICONINFORMATION | ui_message_box_style());
    return;
  }
  // The list returns to the stored language before the message opens, so the person does not see
  // the unsaved choice behind it.
  pages_.settings().showStoredLanguage();
  MessageBoxW(window_, localize(L"언어 설정을 저장하지 못했어요."), L"Pelmar",
              MB_ICONWARNING | ui_message_box_style());
}

void SettingsEditor::saveLockPasswordEnrollment() {
  ApprovedDevicesPage& page = pages_.approved();
  const bool on = is_checked(page.lockPasswordBox());
  if (!save_lock_password_enrollment(on)) {
    // The click has flipped the box already, so the opposite of its value is the state before the
    // click.
    set_checked(page.lockPasswordBox(), !on);
    page.setNotice(setting_not_saved_text());
  } else if (on) {
    page.setNotice(
        localize(L"승인된 기기가 이 PC의 프로필 비밀번호로 원격 잠금 해제에 등록할 수 있어요."));
  } else {
    page.setNotice(localize(
        L"기기에서 비밀번호로 새로 등록할 수 없어요. 이미 등록된 기기는 그대로 유지돼요."));
  }
}

void SettingsEditor::showEnrollmentAgain() {
  pages_.approved().setNotice(show_lock_enrollment_again()
                                  ? localize(L"다음에 접속할 때 등록 창이 다시 떠요.")
                                  : setting_not_saved_text());
}

void SettingsEditor::copyPreparationError() {
  if (!features_.setupStateText) return;
  copy_text_to_clipboard(window_, utf8_to_wide(features_.setupStateText(preparation_.checklist())));
}

// Returns normally for a usable folder and throws otherwise; the result of checkSharedRoot is not
// looked at. Without such a function every folder is refused.
void SettingsEditor::checkFolder(const std::wstring& folder) const {
  if (!features_.checkSharedRoot) {
    throw SetupError({SetupStage::openFolder, SetupReason::invalidFolder}, "No shared folder.");
  }
  features_.checkSharedRoot(folder);
}

void SettingsEditor::chooseFolder(bool receive) {
  try {
    const std::optional<std::wstring> folder =
        pick_folder(window_, receive ? localize(L"다른 기기에서 보낸 파일을 받을 폴더를 선택하세요")
                                     : localize(L"공유할 드라이브 또는 폴더를 추가하세요"));
    // Cancelling the picker is not a failure and changes nothing.
    if (!folder) return;
    checkFolder(*folder);
    HostPreferences preferences = read_host_preferences();
    if (receive) preferences.receiveFolder = *folder;
    // A receive folder has no place among the shared locations, so 0 selects the first of them
    // after the save.
    const std::optional<int> selected = receive ? 0 : add_shared_location(preferences, *folder);
    // A refused choice, not a failure of the folders that are shared: those stay as they are.
    if (!selected) {
      const std::wstring text =
          utf8_to_wide(localize_utf8("공유 위치는 최대 16개까지 추가할 수 있어요."));
      MessageBoxW(window_, text.c_str(), L"Pelmar", MB_ICONWARNING | ui_message_box_style());
      return;
    }
    saveFolders(preferences, *selected);
  } catch (...) {
    showFailure(receive ? &ReadinessChecklist::receive : &ReadinessChecklist::shared,
                SetupStage::saveSettings);
  }
}

void SettingsEditor::removeSharedLocation() {
  try {
    HostPreferences preferences = read_host_preferences();
    std::vector<std::wstring> locations = preferences.sharedLocations();
    const int selected = pages_.settings().selectedLocation();
    // The selection comes from the page and the list from storage, so the index is checked first.
    // One outside the list removes nothing.
    if (selected >= 0 && selected < std::ssize(locations)) {
      locations.erase(locations.begin() + selected);
    }
    // With the last location gone, reading and writing files are switched off as well. The empty
    // entry keeps front() and begin() + 1 valid below and leaves the main folder empty.
    if (locations.empty()) {
      preferences.allowFileRead = preferences.allowFileWrite = false;
      locations.emplace_back();
    }
    // The first remaining entry becomes the main folder. Removing the first of A, B and C makes B
    // the main folder and leaves C as the additional one.
    preferences.sharedFolder = locations.front();
    preferences.additionalSharedFolders.assign(locations.begin() + 1, locations.end());
    saveFolders(preferences, 0);
  } catch (...) {
    showFailure(&ReadinessChecklist::shared, SetupStage::saveShared);
  }
}

void SettingsEditor::saveFolders(const HostPreferences& preferences, int selectedLocation) {
  // Throws on failure, so the page and the preparation see the new folders only once they are
  // stored. The caller's catch block records the failure.
  store(preferences);
  applyPreferences(preferences, selectedLocation);
  preparation_.startFolderPreparation();
}

// The settings page has no notice line of its own, so its failures come as a message.
void SettingsEditor::openSharedLocation() {
  const std::vector<std::wstring> locations = read_host_preferences().sharedLocations();
  const int selected = pages_.settings().selectedLocation();
  if (dryRun_ || selected < 0 || selected >= std::ssize(locations)) return;
  const wchar_t* failure = nullptr;
  // Checked before opening, so that a drive that is gone or access that is denied gets its own
  // message, apart from a failure of the shell to open the folder.
  if (!ignore_failure([&] { checkFolder(locations[selected]); })) {
    failure = localize(L"공유 위치를 열지 못했어요. 드라이브 연결과 접근 권한을 확인하세요.");
  } else if (!shell_open(window_, locations[selected])) {
    failure = localize(L"열지 못했어요. 경로나 기본 앱 설정을 확인해 주세요.");
  }
  if (failure) MessageBoxW(window_, failure, L"Pelmar", MB_ICONWARNING | ui_message_box_style());
}

void SettingsEditor::openPath(const std::wstring& path) {
  // A dry run, an empty path and a successful opening all end here in silence; a failure goes to
  // the account notice. The dry run is tested again because this call does not pass through
  // handleCommand.
  if (dryRun_ || path.empty() || shell_open(window_, path)) return;
  pages_.showAccountNotice(localize(L"열지 못했어요. 경로나 기본 앱 설정을 확인해 주세요."));
}

}  // namespace pelmar
