#include "base/preferences.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/setup_error.h"
#include "base/text.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxFolderListUnits = 32'768;
constexpr const char* kSharedUnreadable = "Shared preference could not be read.";

Registry mac_viewer_key() { return {HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Viewer\\Mac"}; }

// Unlike the other switches, this one is off when it cannot be read: a damaged value must not
// open the PC to remote access.
bool read_start_sharing(const Registry& key) {
  const auto read = key.readDword(L"StartSharing");
  return read.missing() || read.value == 1;
}

void validate_additional_folders(const std::vector<std::wstring>& folders) {
  std::size_t units = 1;
  for (const std::wstring& folder : folders) {
    require(!folder.empty() && folder.find(L'\0') == std::wstring::npos, "Invalid shared folder.");
    units += folder.size() + 1;
  }
  require(folders.size() <= kMaxAdditionalSharedFolders && units <= kMaxFolderListUnits,
          "Too many shared folders.");
}

bool folder_is_missing(const wchar_t* name, const char* unreadable) {
  const LSTATUS status = preferences_key().probe(name, RRF_RT_REG_SZ);
  if (is_missing(status)) return true;
  throw_setup_error_if(status, SetupStage::readFolders, unreadable);
  return false;
}

}  // namespace

std::vector<std::wstring> HostPreferences::sharedLocations() const {
  std::vector<std::wstring> locations;
  if (!sharedFolder.empty()) locations.push_back(sharedFolder);
  for (const std::wstring& folder : additionalSharedFolders) {
    const auto same = [&](const std::wstring& taken) { return equal_ignoring_case(taken, folder); };
    if (folder.empty() || std::ranges::any_of(locations, same)) continue;
    if (locations.size() < kMaxSharedLocations) locations.push_back(folder);
  }
  return locations;
}

std::wstring HostPreferences::effectiveReceiveFolder() const {
  return !receiveFolder.empty() || defaultReceivePending ? receiveFolder : sharedFolder;
}

bool PreferencesSnapshot::sameFileSettings(const PreferencesSnapshot& other) const {
  const auto fileSettings = [](const PreferencesSnapshot& of) {
    return std::tie(of.sharedFolderPending, of.receiveFolderPending, of.allowFileRead,
                    of.allowFileWrite, of.sharedFolder, of.receiveFolder,
                    of.additionalSharedFolders);
  };
  return fileSettings(*this) == fileSettings(other);
}

Registry preferences_key() { return {HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Preferences"}; }

HostPreferences read_host_preferences() {
  if (machine_mode()) return {.startSharing = true, .keepAwake = true, .allowControl = true};

  const Registry key = preferences_key();
  std::vector<std::wstring> additional = key.readStrings(L"AdditionalSharedFolders").value;
  additional.resize(std::min(additional.size(), kMaxAdditionalSharedFolders));
  return {
      .unattended = true,
      .startSharing = read_start_sharing(key),
      .keepAwake = read_preference_flag(L"KeepAwake", true),
      .loginItem = read_preference_flag(L"LoginItem", true),
      .allowControl = read_preference_flag(L"AllowControl", true),
      .allowClipboard = read_preference_flag(L"AllowClipboard", false),
      .allowFileRead = read_preference_flag(L"AllowFileRead", true),
      .sharedFolder = key.readString(L"SharedFolder").value,
      .allowFileWrite = read_preference_flag(L"AllowFileWrite", true),
      .curtainOnConnect = read_preference_flag(L"CurtainOnConnect", false),
      .allowAudio = true,
      .additionalSharedFolders = std::move(additional),
      .receiveFolder = key.readString(L"ReceiveFolder").value,
      .defaultReceivePending = read_preference_flag(L"DefaultReceivePending", false),
  };
}

void save_host_preferences(const HostPreferences& preferences) {
  validate_additional_folders(preferences.additionalSharedFolders);

  const Registry key = preferences_key();
  const std::pair<const wchar_t*, bool> switches[] = {
      {L"Unattended", preferences.unattended},
      {L"StartSharing", preferences.startSharing},
      {L"KeepAwake", preferences.keepAwake},
      {L"AllowControl", preferences.allowControl},
      {L"AllowClipboard", preferences.allowClipboard},
      {L"AllowFileRead", preferences.allowFileRead},
      {L"AllowFileWrite", preferences.allowFileWrite},
      {L"CurtainOnConnect", preferences.curtainOnConnect},
  };
  for (const auto& [name, on] : switches) {
    throw_setup_error_if(key.writeDword(name, on), SetupStage::saveSettings,
                         "PC settings could not be saved.");
  }
  throw_setup_error_if(key.writeString(L"SharedFolder", preferences.sharedFolder),
                       SetupStage::saveShared, "Shared folder could not be saved.");
  throw_setup_error_if(
      key.writeStrings(L"AdditionalSharedFolders", preferences.additionalSharedFolders),
      SetupStage::saveShared, "Shared locations could not be saved.");

  // An empty value would read as the user's choice, and the default would never be set.
  if (preferences.defaultReceivePending && preferences.receiveFolder.empty()) return;
  throw_setup_error_if(key.writeString(L"ReceiveFolder", preferences.receiveFolder),
                       SetupStage::saveReceiving, "Receive folder could not be saved.");
}

bool shared_folder_pending() {
  return folder_is_missing(L"SharedFolder", kSharedUnreadable) &&
         read_preference_flag(L"AllowFileRead", true);
}

bool receive_folder_pending() {
  if (!read_preference_flag(L"AllowFileWrite", true)) return false;
  if (!folder_is_missing(L"ReceiveFolder", "Receive preference could not be read.")) return false;
  return folder_is_missing(L"SharedFolder", kSharedUnreadable) ||
         read_preference_flag(L"DefaultReceivePending", false);
}

bool read_preference_flag(const wchar_t* name, bool fallback) {
  return preferences_key().readDword(name).valueOr(fallback) == 1;
}

bool save_preference_flag(const wchar_t* name, bool on) {
  return preferences_key().writeDword(name, on) == ERROR_SUCCESS;
}

bool read_headless_display() { return read_preference_flag(L"HeadlessDisplay", true); }

bool save_headless_display(bool on) { return save_preference_flag(L"HeadlessDisplay", on); }

bool read_lock_password_enrollment() {
  return !machine_mode() && read_preference_flag(L"LockPasswordEnrollment", true);
}

bool save_lock_password_enrollment(bool on) {
  return save_preference_flag(L"LockPasswordEnrollment", on);
}

bool show_lock_enrollment_again() {
  return preferences_key().subkey(L"LockEnrollHidden").removeKey() == ERROR_SUCCESS;
}

bool read_welcome_pending() { return read_preference_flag(L"WelcomePending", false); }

void save_setup_progress(bool welcomePending) {
  require(save_preference_flag(L"WelcomePending", welcomePending),
          "Initial preparation progress could not be saved.");
}

void set_start_sharing_preference(bool on) {
  require(save_preference_flag(L"StartSharing", on),
          "Remote access preference could not be saved.");
}

// The stored number is mode * 10 + scale step.
MacDisplayFit read_display_fit() {
  const std::uint32_t stored = mac_viewer_key().readDword(L"DisplayFitV1").value;
  const auto mode = static_cast<MacDisplayFit::Mode>(stored / 10);
  const auto step = static_cast<int>(stored % 10);
  if (mode > MacDisplayFit::Mode::fillWithoutMargin || step > MacDisplayFit::kLastScaleStep) {
    return {};
  }
  return {mode, MacDisplayFit::percentOfStep(step)};
}

bool save_display_fit(const MacDisplayFit& fit) {
  if (fit.mode < MacDisplayFit::Mode::normal || fit.mode > MacDisplayFit::Mode::fillWithoutMargin) {
    return false;
  }
  for (int step = 0; step <= MacDisplayFit::kLastScaleStep; ++step) {
    if (MacDisplayFit::percentOfStep(step) != fit.scalePercent) continue;
    const int stored = static_cast<int>(fit.mode) * 10 + step;
    return mac_viewer_key().writeDword(L"DisplayFitV1", stored) == ERROR_SUCCESS;
  }
  return false;
}

std::wstring viewer_input_profile_key(std::string_view computerId, bool isMac) {
  if (!is_lower_hex(computerId, kKeyIdLength)) return {};
  std::wstring key = L"Software\\PelmarWindows\\Viewer\\Input\\";
  key += isMac ? L"Mac\\" : L"Windows\\";
  return key.append(computerId.begin(), computerId.end());
}

}  // namespace pelmar
