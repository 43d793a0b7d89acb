#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's settings for this PC. Every call goes to the registry; nothing is cached.
namespace pelmar {

class Registry;

constexpr std::size_t kMaxAdditionalSharedFolders = 15;
constexpr std::size_t kMaxSharedLocations = kMaxAdditionalSharedFolders + 1;

// What the user allows on this PC.
struct HostPreferences {
  bool operator==(const HostPreferences&) const = default;
  // The shared folder and then the additional ones, without empty entries and repetitions.
  std::vector<std::wstring> sharedLocations() const;
  // Where received files go: the shared folder, unless another was chosen or is being prepared.
  std::wstring effectiveReceiveFolder() const;

  bool unattended = false;
  bool startSharing = false;
  bool keepAwake = false;
  bool loginItem = false;
  bool allowControl = false;
  bool allowClipboard = false;
  bool allowFileRead = false;
  std::wstring sharedFolder;
  bool allowFileWrite = false;
  bool curtainOnConnect = false;
  // Has no registry value; only a viewer's permissions and machine mode turn it off.
  bool allowAudio = false;
  std::vector<std::wstring> additionalSharedFolders;
  std::wstring receiveFolder;
  // The receive folder is still to be set to its default.
  bool defaultReceivePending = false;
};

// The input of folder preparation.
struct PreferencesSnapshot : HostPreferences {
  bool sameFileSettings(const PreferencesSnapshot& other) const;

  bool sharedFolderPending = false;
  bool receiveFolderPending = false;
};

// HKCU\Software\PelmarWindows\Preferences.
Registry preferences_key();

// Never fails. In machine mode the record is fixed: control, but no files, clipboard or sound.
HostPreferences read_host_preferences();

// Throws a runtime error for a bad folder list, before anything is written, and SetupError when
// a write fails. `loginItem` is saved by set_login_item.
void save_host_preferences(const HostPreferences& preferences);

// Whether the folder was never chosen and should get its default. Throw SetupError.
bool shared_folder_pending();
bool receive_folder_pending();

// Whether the value is 1, or `fallback` when it cannot be read.
bool read_preference_flag(const wchar_t* name, bool fallback);
[[nodiscard]] bool save_preference_flag(const wchar_t* name, bool on);

bool read_headless_display();
[[nodiscard]] bool save_headless_display(bool on);

bool read_lock_password_enrollment();
[[nodiscard]] bool save_lock_password_enrollment(bool on);

// Forgets on which devices the user dismissed the lock-screen enrollment.
[[nodiscard]] bool show_lock_enrollment_again();

bool read_welcome_pending();
void save_setup_progress(bool welcomePending);
// Whether remote access comes on at start. Throws when it cannot be saved.
void set_start_sharing_preference(bool on);

// How a Mac host is fitted to the viewer's window.
struct MacDisplayFit {
  enum class Mode { normal = 0, fillWithMargin = 1, fillWithoutMargin = 2 };

  // Steps 1 to 5 are 100% to 200%; step 0 keeps the Mac's own scale.
  static constexpr int kLastScaleStep = 5;
  static constexpr int percentOfStep(int step) { return step == 0 ? 0 : 75 + 25 * step; }

  bool operator==(const MacDisplayFit&) const = default;

  Mode mode = Mode::normal;
  // 0 keeps the Mac's own scale.
  int scalePercent = 0;
};

// The fit chosen for Mac hosts; a value that is missing or out of range reads as the default.
MacDisplayFit read_display_fit();
// False for a mode or scale that the settings page does not offer, and when the write fails.
[[nodiscard]] bool save_display_fit(const MacDisplayFit& fit);

// The HKCU key of one remote computer's input profile. Empty unless the id is a key id.
std::wstring viewer_input_profile_key(std::string_view computerId, bool isMac);

}  // namespace pelmar
