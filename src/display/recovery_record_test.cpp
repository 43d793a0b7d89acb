/*
 * Tests the crash recovery of display changes from the pure rules up to the watchdog. The first
 * tests call the owner, validation and identity functions on records built in memory. The journal
 * tests then write records to the current user's registry key and check what the start-up and
 * watchdog forms of the restore keep or delete. The last ones use the record object unarmed and
 * run the watchdog inside the test process, which plays the owner and creates the named section
 * and events itself.
 */
#include "display/recovery_record.h"

#include <gmock/gmock.h>

#include "base/clock.h"
#include "base/dpapi.h"
#include "base/registry.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "display/display_fit_watchdog.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kDevice = LR"(\\.\DISPLAY1)";
// A day in milliseconds, the unit of savedAt: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// The least that passes validation. The kind stays 0, which is a mode change, while savedAt stays
// 0 and the monitor path empty, so a test that depends on either must set it.
DisplayRecoveryState record_for(const std::wstring& device = kDevice) {
  DisplayRecoveryState state;
  state.ownerProcessId = 4321;
  copy_terminated(device, state.deviceName, std::size(state.deviceName));
  copy_terminated(utf8_to_wide(new_session_id()), state.recordId, std::size(state.recordId));
  return state;
}

TEST(OwnerIsGone, OnlyAnOlderProcessOfThisBootCanBeTheOwner) {
  // The instant itself is arbitrary, as the cases are offsets from it.
  const std::int64_t saved = 1'000 * kDay;
  struct Case {
    std::int64_t bootedAt;
    std::optional<std::int64_t> runningSince;
    bool gone;
  };
  for (const auto& [bootedAt, runningSince, gone] : {
           // The one case with a live owner: the machine started a day before the save and the
           // process 5 ms before it. Each later case breaks one or both of these conditions.
           Case{saved - kDay, saved - 5, false},
           Case{saved - kDay, std::nullopt, true},
           // The id went to a process that started after the record was written.
           Case{saved - kDay, saved + 5, true},
           // A restart since: every process is new, whatever its id.
           Case{saved + kDay, saved - 5, true},
           Case{saved + kDay, saved + kDay + 10, true},
       }) {
    EXPECT_EQ(owner_is_gone(saved, {saved + 2 * kDay, bootedAt, runningSince}), gone)
        << bootedAt << " " << runningSince.value_or(-1);
  }
}

TEST(RecoveryState, ValidationNeedsEveryTerminatorAndAKnownKind) {
  EXPECT_TRUE(is_valid_recovery_state(record_for()));
  // Every change is made to a fresh valid record, so a refusal can only come from the one field
  // that was altered.
  const auto broken = [](auto change) {
    DisplayRecoveryState state = record_for();
    change(state);
    return is_valid_recovery_state(state);
  };
  // The bytes of kRecoveryMagic in reverse order.
  EXPECT_FALSE(broken([](auto& s) { s.magic = 0x31524650; }));
  EXPECT_FALSE(broken([](auto& s) { s.version = 3; }));
  EXPECT_FALSE(broken([](auto& s) { s.ownerProcessId = 0; }));
  // An id has 36 characters, so its terminator belongs at index 36, although the array has one
  // more element after it.
  EXPECT_FALSE(broken([](auto& s) { s.recordId[36] = L'X'; }));
  EXPECT_FALSE(broken([](auto& s) { s.deviceName[0] = 0; }));
  // The last element has to be zero even when the text ends sooner: this name has 12 characters
  // and its own terminator at index 12, yet the record is refused.
  EXPECT_FALSE(broken([](auto& s) { s.deviceName[31] = L'X'; }));
  EXPECT_FALSE(broken([](auto& s) { s.monitorDevicePath[127] = L'X'; }));
  // One past RecoveryKind::dpi, the highest known kind.
  EXPECT_FALSE(broken([](auto& s) { s.kind = 2; }));
  // The prefix keeps a DPI change and a mode change of the same display in separate values, so
  // neither overwrites the other.
  EXPECT_EQ(recovery_value_name(RecoveryKind::dpi, kDevice), LR"(Dpi-\\.\DISPLAY1)");
  EXPECT_EQ(recovery_value_name(RecoveryKind::mode, kDevice), LR"(Mode-\\.\DISPLAY1)");
}

TEST(RecoveryState, IdentityFollowsTheMonitorAndAdaptersOnlyWhenStrict) {
  DisplayRecoveryState saved = record_for();
  saved.source = {0, 7, 1};
  saved.targets[0] = {0, 7, 100};
  saved.targetCount = 1;
  copy_terminated(L"monitor-a", saved.monitorDevicePath, 128);
  DisplayRecoveryState live = saved;
  // Only the adapter number moves, from 7 to 9; the source and target ids and the monitor path
  // stay equal.
  live.source.adapterLow = 9;
  live.targets[0].adapterLow = 9;

  EXPECT_EQ(compare_display_identity(saved, saved, true), IdentityMatch::same);
  EXPECT_EQ(compare_display_identity(saved, live, false), IdentityMatch::same);
  EXPECT_EQ(compare_display_identity(saved, live, true), IdentityMatch::different);
  copy_terminated(L"monitor-b", live.monitorDevicePath, 128);
  EXPECT_EQ(compare_display_identity(saved, live, false), IdentityMatch::different);
  // A path missing on one side proves nothing, so the answer is unknown, unlike the differing path
  // above.
  live.monitorDevicePath[0] = 0;
  EXPECT_EQ(compare_display_identity(saved, live, false), IdentityMatch::unknown);
  // The path is still missing, but one target against two settles the matter: a count mismatch
  // outranks the unknown answer.
  live.targetCount = 2;
  EXPECT_EQ(compare_display_identity(saved, live, false), IdentityMatch::different);

  // A clone group is the same display only by its endpoints, and only when strict.
  saved.monitorDevicePath[0] = 0;
  EXPECT_EQ(compare_display_identity(saved, saved, true), IdentityMatch::same);
  EXPECT_EQ(compare_display_identity(saved, saved, false), IdentityMatch::different);
}

class RecoveryJournal : public testing::Test {
 protected:
  // Every journal test starts without the key, so a value found later was written by that test.
  void SetUp() override { Registry(HKEY_CURRENT_USER, kRecoveryJournalKey).removeKey(); }

  // Names the value from the record's own kind and device, as the restore looks it up. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  static void store(const DisplayRecoveryState& state) {
    const DisplayRecoveryJournalLock lock(recovery_value_name(state.recoveryKind(), state.device()),
                                          /*create=*/true);
    ASSERT_TRUE(lock.write(state));
  }
  // Opens the journal without creating the key. An empty result covers a missing value as well as
  // one that was refused, so a test has to know which of the two it arranged.
  static std::optional<DisplayRecoveryState> stored(RecoveryKind kind = RecoveryKind::mode) {
    const DisplayRecoveryJournalLock lock(recovery_value_name(kind, kDevice), false);
    DisplayRecoveryState state;
    if (!read_display_recovery_state(lock, state)) return std::nullopt;
    return state;
  }
};

TEST_F(RecoveryJournal, KeepsTheRecordUnderDpapiAndRefusesOversizedValues) {
  DisplayRecoveryState state = record_for();
  state.savedAt = 12345;
  store(state);
  const auto back = stored();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), state.id());
  EXPECT_EQ(back->savedAt, 12345);

  const Registry key(HKEY_CURRENT_USER, kRecoveryJournalKey);
  const auto raw = key.readBinary(LR"(Mode-\\.\DISPLAY1)");
  ASSERT_TRUE(raw.ok());
  // Looks for the 72 bytes of the id's 36 UTF-16 characters in the raw value; finding them would
  // mean the record was stored in plain text.
  EXPECT_EQ(std::search(raw.value.begin(), raw.value.end(),
                        reinterpret_cast<const std::uint8_t*>(state.recordId),
                        reinterpret_cast<const std::uint8_t*>(state.recordId + 36)),
            raw.value.end());

  ASSERT_EQ(key.writeBinary(LR"(Mode-\\.\DISPLAY1)", Bytes(8193, 1)), ERROR_SUCCESS);
  EXPECT_FALSE(stored());
  // Properly protected, but the content is one byte short of the 1384 that DisplayRecoveryState
  // takes, so being decryptable is not enough.
  const auto wrongLength = protect_data(Bytes(1383), L"Pelmar display recovery");
  ASSERT_EQ(key.writeBinary(LR"(Mode-\\.\DISPLAY1)", *wrongLength), ERROR_SUCCESS);
  EXPECT_FALSE(stored());
}

TEST_F(RecoveryJournal, StartupLeavesALiveOwnerAndDropsStaleRecords) {
  const std::int64_t now = unix_milliseconds();
  DisplayRecoveryState mine = record_for();
  mine.ownerProcessId = GetCurrentProcessId();
  mine.savedAt = now;
  copy_terminated(L"monitor", mine.monitorDevicePath, 128);
  store(mine);
  // The empty id selects the start-up form. The answer is leave both for a record that is kept and
  // for a stale one that is dropped, so only the stored() check after each call tells them apart.
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::mode, {}), RestoreAnswer::leave);
  EXPECT_TRUE(stored());

  // An owner id that nothing uses now, saved a week and a millisecond ago.
  DisplayRecoveryState old = mine;
  old.ownerProcessId = 0xFFFFFFF0;
  // 604'800'000 is seven times kDay. Time passing before the restore reads the clock only makes
  // the record older, so the result does not depend on timing.
  old.savedAt = now - 604'800'001;
  store(old);
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::mode, {}), RestoreAnswer::leave);
  EXPECT_FALSE(stored());

  DisplayRecoveryState future = old;
  // A save time a day ahead of the clock gives no usable age. Only the removal is checked here,
  // not the answer.
  future.savedAt = now + kDay;
  store(future);
  restore_display_from_state(kDevice, RecoveryKind::mode, {});
  EXPECT_FALSE(stored());

  // Without a monitor path the display cannot be recognised after a restart: it waits.
  DisplayRecoveryState anonymous = old;
  // One second old, so age cannot be the reason for the outcome and the missing path decides
  // alone.
  anonymous.savedAt = now - 1000;
  anonymous.monitorDevicePath[0] = 0;
  store(anonymous);
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::mode, {}), RestoreAnswer::leave);
  EXPECT_TRUE(stored());
}

TEST_F(RecoveryJournal, AReusedOwnerIdDoesNotProtectARecordFromBeforeItsStart) {
  DisplayRecoveryState state = record_for();
  // This very process, but the record is older than it: its id was reused.
  state.ownerProcessId = GetCurrentProcessId();
  // Wall clock minus uptime is the moment of the boot, and 60'000 puts the save a minute before
  // that. This process must have started later, so its matching id is no proof of ownership.
  state.savedAt = unix_milliseconds() - static_cast<std::int64_t>(GetTickCount64()) - 60'000;
  copy_terminated(L"monitor-of-another-pc", state.monitorDevicePath, 128);
  store(state);
  // The display is now another one, so the value goes without a change.
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::mode, {}), RestoreAnswer::leave);
  EXPECT_FALSE(stored());
}

TEST_F(RecoveryJournal, TheWatchdogRestoresOnlyItsOwnRecord) {
  DisplayRecoveryState state = record_for();
  state.savedAt = unix_milliseconds();
  store(state);
  // A new id stands for the watchdog of another record: it must neither restore nor delete this
  // one.
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::mode, utf8_to_wide(new_session_id())),
            RestoreAnswer::leave);
  EXPECT_TRUE(stored());
  // The id is right but the kind is not. The lookup goes to the Dpi value, which does not exist,
  // and the Mode value stays.
  EXPECT_EQ(restore_display_from_state(kDevice, RecoveryKind::dpi, state.id()),
            RestoreAnswer::leave);
  EXPECT_TRUE(stored());
}

TEST(DisplayRecoveryRecord, RefusesALongDeviceNameAndClosesWhenNeverArmed) {
  DisplayRecoveryRecord record;
  DEVMODEW mode{};
  // 32 characters need 33 elements with the terminator and deviceName has 32, so 31 is the longest
  // name that fits.
  EXPECT_FALSE(record.arm(std::wstring(32, L'A'), mode));
  EXPECT_FALSE(record.armed());
  EXPECT_FALSE(record.save());
  EXPECT_FALSE(record.saveCustomTrial(1, 2, 3, 4));
  EXPECT_FALSE(record.watchdogAlive());
  // The destructor calls close again afterwards, so closing has to be harmless without an arm and
  // when repeated.
  record.close(true);
}

TEST(DisplayFitWatchdog, ChecksItsArgumentsAndTheOwnersObjects) {
  const std::wstring id = utf8_to_wide(new_session_id());
  const DWORD self = GetCurrentProcessId();
  // The return value is the exit code. 2 stands for bad arguments: an id of 35 characters, one of
  // the right length with a letter that is no hex digit, and an owner id of 0.
  EXPECT_EQ(run_display_fit_watchdog(self, id.substr(1)), 2);
  EXPECT_EQ(run_display_fit_watchdog(self, L"G" + id.substr(1)), 2);
  EXPECT_EQ(run_display_fit_watchdog(0, id), 2);
  // The arguments are well formed, but no section or events exist under this id yet, which gives
  // 3.
  EXPECT_EQ(run_display_fit_watchdog(self, id), 3);
  EXPECT_EQ(run_display_fit_watchdog(0xFFFFFFF0, id), 3);

  // The objects exist, but the record names another owner: it never says ready.
  const Handle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(DisplayRecoveryState),
                                          section_object_name(id, L"-state").c_str()));
  // The order matters below: 0 is ready, 1 is done, 2 is recover. The handles must stay open,
  // since a named object disappears with its last handle.
  std::vector<Handle> events;
  for (const wchar_t* suffix : {L"-ready", L"-done", L"-recover"})
    events.emplace_back(
        CreateEventW(nullptr, TRUE, FALSE, section_object_name(id, suffix).c_str()));
  const MappedView view(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  auto* state = new (view.get()) DisplayRecoveryState(record_for());
  state->ownerProcessId = self + 4;
  EXPECT_EQ(run_display_fit_watchdog(self, id), 4);
  EXPECT_EQ(WaitForSingleObject(events[0].get(), 0), WAIT_TIMEOUT);

  // "-done" wins over "-recover": nothing is restored and the journal stays.
  state->ownerProcessId = self;
  Registry(HKEY_CURRENT_USER, kRecoveryJournalKey).removeKey();
  DisplayRecoveryState journalled = *state;
  journalled.savedAt = unix_milliseconds();
  {
    // The inner scope releases the journal before the watchdog runs.
    const DisplayRecoveryJournalLock lock(recovery_value_name(RecoveryKind::mode, kDevice), true);
    ASSERT_TRUE(lock.write(journalled));
  }
  // Both events are set before the call because the watchdog runs on this same thread; nobody
  // could signal it once it waits.
  SetEvent(events[1].get());
  SetEvent(events[2].get());
  EXPECT_EQ(run_display_fit_watchdog(self, id), 0);
  EXPECT_EQ(WaitForSingleObject(events[0].get(), 0), WAIT_OBJECT_0);
  const DisplayRecoveryJournalLock lock(recovery_value_name(RecoveryKind::mode, kDevice), false);
  DisplayRecoveryState left;
  EXPECT_TRUE(read_display_recovery_state(lock, left));
}

}  // namespace
}  // namespace pelmar
