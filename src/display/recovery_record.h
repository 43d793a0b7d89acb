#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/handles.h"
#include "display/dpi_state.h"
#include "display/topology_snapshot.h"

// What makes a temporary display change undoable after a crash: a fixed record of the display and
// the change, kept in a DPAPI-protected journal and watched by a second process.
namespace pelmar {

inline constexpr std::uint32_t kRecoveryMagic = 0x50465231;
inline constexpr std::uint32_t kRecoveryVersion = 4;
inline constexpr const wchar_t* kRecoveryJournalKey = L"Software\\PelmarWindows\\DisplayRecovery";
inline constexpr const wchar_t* kRecoveryMutex = L"Local\\PelmarDisplayRecoveryV4";

enum class RecoveryKind : std::uint32_t { mode = 0, dpi = 1 };

// A display mode as the record keeps it.
struct ModeBlock {
  static ModeBlock of(const DEVMODEW& mode);
  bool operator==(const ModeBlock&) const = default;
  bool matches(const DEVMODEW& mode) const { return *this == of(mode); }

  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frequency = 0;
  std::int32_t bitsPerPixel = 0;
  std::int32_t orientation = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct RecordedEndpoint {
  bool operator==(const RecordedEndpoint&) const = default;

  std::int32_t adapterHigh = 0;
  std::uint32_t adapterLow = 0;
  std::uint32_t id = 0;
};

// One display, one change and how to recognise the display again. Shared with the watchdog and
// stored in the journal, so the layout is fixed.
struct DisplayRecoveryState {
  static constexpr std::size_t kMaxTargets = 16;

  std::wstring device() const;
  std::wstring monitorPath() const;
  std::wstring id() const;
  RecoveryKind recoveryKind() const { return static_cast<RecoveryKind>(kind); }

  std::uint32_t magic = kRecoveryMagic;
  std::uint32_t version = kRecoveryVersion;
  std::uint32_t ownerProcessId = 0;
  wchar_t deviceName[32]{};
  wchar_t monitorDevicePath[128]{};
  wchar_t recordId[38]{};
  RecordedEndpoint source;
  RecordedEndpoint targets[kMaxTargets]{};
  std::uint32_t targetCount = 0;
  // Milliseconds since 1970 of the last journal write; 0 until then.
  std::int64_t savedAt = 0;
  ModeBlock baselineMode;
  ModeBlock appliedModeA;
  ModeBlock appliedModeB;
  ModeBlock modeBeforeTopology;
  DisplayPathEntry baselinePath;
  DisplayPathEntry pathBefore;
  DisplayPathEntry pathAfter;
  // 0 none, 1 through the display configuration, 2 the same in virtual-mode-aware form.
  std::uint32_t topologyKind = 0;
  std::uint32_t customTrial = 0;
  std::uint32_t kind = 0;
  DisplayDpiState dpiState;
  std::int32_t dpiPercentBefore = 0;
  std::int32_t dpiPercentSet = 0;
  std::uint32_t padding = 0;
};
static_assert(sizeof(DisplayRecoveryState) == 1384);
static_assert(offsetof(DisplayRecoveryState, deviceName) == 12 &&
              offsetof(DisplayRecoveryState, monitorDevicePath) == 76 &&
              offsetof(DisplayRecoveryState, recordId) == 332 &&
              offsetof(DisplayRecoveryState, source) == 408 &&
              offsetof(DisplayRecoveryState, targetCount) == 612 &&
              offsetof(DisplayRecoveryState, savedAt) == 616 &&
              offsetof(DisplayRecoveryState, baselineMode) == 624 &&
              offsetof(DisplayRecoveryState, baselinePath) == 736 &&
              offsetof(DisplayRecoveryState, topologyKind) == 1000 &&
              offsetof(DisplayRecoveryState, dpiState) == 1012 &&
              offsetof(DisplayRecoveryState, dpiPercentSet) == 1376);

// The journal value of a display and kind.
std::wstring recovery_value_name(RecoveryKind kind, std::wstring_view device);

// Whether bytes read back from the journal form a record that may be acted on.
bool is_valid_recovery_state(const DisplayRecoveryState& state);

// Fills source, targets, count and monitor path of a record whose device is set.
bool capture_display_identity(DisplayRecoveryState& state);

enum class IdentityMatch { same = 0, different = 1, unknown = 2 };
// Compares a saved identity with a live one. Strict also compares the adapters, which change
// across restarts.
IdentityMatch compare_display_identity(const DisplayRecoveryState& saved,
                                       const DisplayRecoveryState& live, bool strict);
IdentityMatch display_identity_matches(const DisplayRecoveryState& state, bool strict);

// What a process found under the record's owner id means, at the next start.
struct OwnerEvidence {
  // Milliseconds since 1970.
  std::int64_t now = 0;
  std::int64_t bootedAt = 0;
  // Of a process that is running under the owner's id; empty when none is.
  std::optional<std::int64_t> runningSince;
};
// A process that started after the record was saved cannot have saved it, and after a restart no
// process is the owner: its id may simply have been handed out again.
bool owner_is_gone(std::int64_t savedAt, const OwnerEvidence& evidence);

enum class RestoreAnswer { done = 0, leave = 1, retry = 2 };

// The change of one holder on one display, armed with a watchdog before the change is made. One
// thread at a time.
class DisplayRecoveryRecord {
 public:
  DisplayRecoveryRecord() = default;
  DisplayRecoveryRecord(const DisplayRecoveryRecord&) = delete;
  DisplayRecoveryRecord& operator=(const DisplayRecoveryRecord&) = delete;
  // A record still armed asks its watchdog to restore.
  ~DisplayRecoveryRecord() { close(/*kept=*/false); }

  // Starts the watchdog. False leaves the record unarmed; the display must then stay unchanged.
  bool arm(const std::wstring& device, const DEVMODEW& current);
  // Writes the record to the journal. Only a saved change is protected.
  bool save();
  bool saveCustomTrial(std::int32_t widthA, std::int32_t heightA, std::int32_t widthB,
                       std::int32_t heightB);
  // Kept: the owner undid or dismissed the change itself. Otherwise the watchdog restores.
  void close(bool kept);
  bool watchdogAlive() const;

  bool armed() const { return view_ != nullptr; }
  // The live record in the shared view. Only while armed.
  DisplayRecoveryState* state() const { return view_; }

 private:
  Handle section_;
  Handle ready_;
  Handle done_;
  Handle recover_;
  Handle watchdog_;
  DisplayRecoveryState* view_ = nullptr;
};

// The journal value of one display and kind, held under the journal's mutex.
class DisplayRecoveryJournalLock {
 public:
  // `create` makes the key when it is missing.
  DisplayRecoveryJournalLock(std::wstring valueName, bool create);
  DisplayRecoveryJournalLock(const DisplayRecoveryJournalLock&) = delete;
  DisplayRecoveryJournalLock& operator=(const DisplayRecoveryJournalLock&) = delete;
  ~DisplayRecoveryJournalLock();

  HKEY key() const { return key_.get(); }
  const std::wstring& valueName() const { return valueName_; }
  bool write(const DisplayRecoveryState& state) const;
  // Deletes the value and flushes the key.
  void remove() const;

 private:
  Handle mutex_;
  bool acquired_ = false;
  RegistryKey key_;
  std::wstring valueName_;
};

bool read_display_recovery_state(const DisplayRecoveryJournalLock& lock,
                                 DisplayRecoveryState& state);

// `recordId` is the watchdog's; empty at start-up, which then checks that the owner is gone.
RestoreAnswer restore_display_from_state(const std::wstring& device, RecoveryKind kind,
                                         const std::wstring& recordId);
void restore_display_with_retries(const std::wstring& device, RecoveryKind kind,
                                  const std::wstring& recordId);
RestoreAnswer restore_display_dpi_from_state(const DisplayRecoveryState& state, bool strict);
RestoreAnswer restore_display_mode_from_state(const DisplayRecoveryState& state, bool strict);

// Once, at the ordinary start, before the window exists.
void recover_displays_at_startup();

}  // namespace pelmar
