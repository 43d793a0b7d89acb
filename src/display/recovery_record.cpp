#include "display/recovery_record.h"

#include <wincrypt.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/dpapi.h"
#include "base/error.h"
#include "base/process.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "display/display_fit_watchdog.h"
#include "display/dpi_query.h"
#include "display/mode_changes.h"
#include "display/nvidia_display_api.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kJournalDescription = L"Pelmar display recovery";
constexpr DWORD kMutexWait = 2000;
constexpr DWORD kWatchdogReadyWait = 5000;
constexpr DWORD kWatchdogExitWait = 3000;
constexpr DWORD kLongestModulePath = 32768;
constexpr DWORD kJournalValueLimit = 8192;
constexpr std::int64_t kJournalLifetimeMs = 604'800'000;
constexpr std::size_t kLongestDevice = 31;
constexpr std::size_t kLongestMonitorPath = 127;
constexpr int kStartupDevices = 64;
constexpr std::array kRetryDelays{0ms, 100ms, 250ms, 500ms, 900ms};

template <std::size_t N>
std::wstring text_of(const wchar_t (&field)[N]) {
  return {field, wcsnlen(field, N)};
}

RecordedEndpoint recorded(const DisplayEndpoint& endpoint) {
  return {endpoint.adapter.HighPart, endpoint.adapter.LowPart, endpoint.id};
}

ModeBlock with_size(ModeBlock mode, std::int32_t width, std::int32_t height) {
  mode.width = width;
  mode.height = height;
  return mode;
}

// The current mode, or nothing.
std::optional<DEVMODEW> read_mode(const std::wstring& device) {
  DEVMODEW mode;
  if (!current_display_mode(device, mode)) return std::nullopt;
  return mode;
}

// A driver may still report the mode from before a change for a moment: while the display reads
// `before`, it is read again, 100 ms apart, 15 reads at most (as the mode lease reads a change
// back).
std::optional<DEVMODEW> read_mode_unless(const std::wstring& device, const ModeBlock& before,
                                         std::optional<DEVMODEW> mode) {
  constexpr int kReads = 15;
  for (int read = 1; read < kReads && mode && before.matches(*mode); ++read) {
    std::this_thread::sleep_for(100ms);
    mode = read_mode(device);
  }
  return mode;
}

Handle create_named_event(std::wstring_view id, const wchar_t* suffix) {
  return Handle(CreateEventW(nullptr, TRUE, FALSE, section_object_name(id, suffix).c_str()));
}

std::optional<std::wstring> module_path() {
  std::vector<wchar_t> buffer(kLongestModulePath);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kLongestModulePath);
  if (length == 0 || length >= kLongestModulePath) return std::nullopt;
  return std::wstring(buffer.data(), length);
}

std::int64_t unix_ms_of(const FILETIME& time) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
  return (ticks - kTicksTo1970) / 10'000;
}

// What runs under the owner's id now, if anything. Empty when nothing does; an unreadable start
// counts as a process older than any record.
std::optional<std::optional<std::int64_t>> running_owner(std::uint32_t processId) {
  const Handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
    // Something runs there that we may not look at: it may be the owner.
    return std::optional<std::int64_t>{};
  }
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
    return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(unix_ms_of(created));
}

}  // namespace

ModeBlock ModeBlock::of(const DEVMODEW& mode) {
  return {static_cast<std::int32_t>(mode.dmPelsWidth),
          static_cast<std::int32_t>(mode.dmPelsHeight),
          static_cast<std::int32_t>(mode.dmDisplayFrequency),
          static_cast<std::int32_t>(mode.dmBitsPerPel),
          static_cast<std::int32_t>(mode.dmDisplayOrientation),
          mode.dmPosition.x,
          mode.dmPosition.y};
}

std::wstring DisplayRecoveryState::device() const { return text_of(deviceName); }
std::wstring DisplayRecoveryState::monitorPath() const { return text_of(monitorDevicePath); }
std::wstring DisplayRecoveryState::id() const { return text_of(recordId); }

std::wstring recovery_value_name(RecoveryKind kind, std::wstring_view device) {
  return (kind == RecoveryKind::dpi ? L"Dpi-" : L"Mode-") + std::wstring(device);
}

bool is_valid_recovery_state(const DisplayRecoveryState& state) {
  return state.magic == kRecoveryMagic && state.version == kRecoveryVersion &&
         state.ownerProcessId != 0 && state.recordId[0] != L'\0' && state.recordId[36] == L'\0' &&
         state.deviceName[0] != L'\0' && state.deviceName[31] == L'\0' &&
         state.monitorDevicePath[127] == L'\0' && state.kind <= 1;
}

bool capture_display_identity(DisplayRecoveryState& state) {
  const DisplaySourceTargets display = display_source_targets(state.device());
  if (display.targets.empty() || display.targets.size() > DisplayRecoveryState::kMaxTargets)
    return false;
  const std::wstring monitor = monitor_device_path(display);
  if (monitor.size() > kLongestMonitorPath) return false;
  state.source = recorded(display.source);
  std::ranges::fill(state.targets, RecordedEndpoint{});
  for (std::size_t i = 0; i < display.targets.size(); ++i)
    state.targets[i] = recorded(display.targets[i]);
  state.targetCount = static_cast<std::uint32_t>(display.targets.size());
  copy_terminated(monitor, state.monitorDevicePath, std::size(state.monitorDevicePath));
  return true;
}

IdentityMatch compare_display_identity(const DisplayRecoveryState& saved,
                                       const DisplayRecoveryState& live, bool strict) {
  if (saved.targetCount != live.targetCount || saved.targetCount == 0 ||
      saved.targetCount > DisplayRecoveryState::kMaxTargets) {
    return IdentityMatch::different;
  }
  const bool sameEndpoints =
      saved.source == live.source &&
      std::equal(saved.targets, saved.targets + saved.targetCount, live.targets);
  const std::wstring savedPath = saved.monitorPath();
  const std::wstring livePath = live.monitorPath();
  if (!savedPath.empty() && livePath.empty()) return IdentityMatch::unknown;
  if (!savedPath.empty()) {
    return livePath == savedPath && (!strict || sameEndpoints) ? IdentityMatch::same
                                                               : IdentityMatch::different;
  }
  return strict && livePath.empty() && sameEndpoints ? IdentityMatch::same
                                                     : IdentityMatch::different;
}

IdentityMatch display_identity_matches(const DisplayRecoveryState& state, bool strict) {
  DisplayRecoveryState live;
  std::memcpy(live.deviceName, state.deviceName, sizeof(live.deviceName));
  if (!capture_display_identity(live)) return IdentityMatch::unknown;
  return compare_display_identity(state, live, strict);
}

bool owner_is_gone(std::int64_t savedAt, const OwnerEvidence& evidence) {
  if (!evidence.runningSince) return true;
  if (savedAt < evidence.bootedAt) return true;
  return *evidence.runningSince > savedAt;
}

// Arming, saving and closing

bool DisplayRecoveryRecord::arm(const std::wstring& device, const DEVMODEW& current) {
  if (device.empty() || device.size() > kLongestDevice || armed()) return false;
  const std::wstring id = utf8_to_wide(new_session_id());

  section_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    sizeof(DisplayRecoveryState),
                                    section_object_name(id, L"-state").c_str()));
  // A section of that name that already exists belongs to somebody else.
  if (section_ && GetLastError() == ERROR_ALREADY_EXISTS) section_.reset();
  if (section_) {
    view_ = static_cast<DisplayRecoveryState*>(
        MapViewOfFile(section_.get(), FILE_MAP_WRITE, 0, 0, sizeof(DisplayRecoveryState)));
  }
  ready_ = create_named_event(id, L"-ready");
  done_ = create_named_event(id, L"-done");
  recover_ = create_named_event(id, L"-recover");
  bool filled = false;
  if (view_ && ready_ && done_ && recover_) {
    DisplayRecoveryState& state = *new (view_) DisplayRecoveryState();
    state.ownerProcessId = GetCurrentProcessId();
    copy_terminated(device, state.deviceName, std::size(state.deviceName));
    state.baselineMode = ModeBlock::of(current);
    copy_terminated(id, state.recordId, std::size(state.recordId));
    filled = capture_display_identity(state);
  }
  const auto path = filled ? module_path() : std::nullopt;
  if (!path) {
    close(/*kept=*/false);
    return false;
  }

  std::wstring commandLine = L"\"" + *path + L"\" --display-fit-watchdog " +
                             std::to_wstring(GetCurrentProcessId()) + L" " + id;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    close(/*kept=*/false);
    return false;
  }
  CloseHandle(process.hThread);
  watchdog_.reset(process.hProcess);
  if (WaitForSingleObject(ready_.get(), kWatchdogReadyWait) != WAIT_OBJECT_0) {
    // A watchdog that starts late must leave without touching the display.
    close(/*kept=*/true);
    return false;
  }
  return true;
}

bool DisplayRecoveryRecord::save() {
  if (!view_ || !watchdog_ || WaitForSingleObject(watchdog_.get(), 0) != WAIT_TIMEOUT ||
      display_identity_matches(*view_, /*strict=*/true) != IdentityMatch::same) {
    return false;
  }
  view_->savedAt = unix_milliseconds();
  const DisplayRecoveryJournalLock lock(recovery_value_name(view_->recoveryKind(), view_->device()),
                                        /*create=*/true);
  return lock.write(*view_);
}

bool DisplayRecoveryRecord::saveCustomTrial(std::int32_t widthA, std::int32_t heightA,
                                            std::int32_t widthB, std::int32_t heightB) {
  if (!view_) return false;
  view_->customTrial = 1;
  view_->appliedModeA = with_size(view_->baselineMode, widthA, heightA);
  view_->appliedModeB = with_size(view_->baselineMode, widthB, heightB);
  return save();
}

void DisplayRecoveryRecord::close(bool kept) {
  if (kept) {
    if (view_ && view_->savedAt != 0) {
      const DisplayRecoveryJournalLock lock(
          recovery_value_name(view_->recoveryKind(), view_->device()), /*create=*/false);
      DisplayRecoveryState stored;
      // A value under another id belongs to another owner.
      if (read_display_recovery_state(lock, stored) && stored.id() == view_->id()) lock.remove();
    }
    if (done_) SetEvent(done_.get());
  } else if (recover_) {
    SetEvent(recover_.get());
  }
  if (watchdog_) {
    WaitForSingleObject(watchdog_.get(), kWatchdogExitWait);
    watchdog_.reset();
  }
  if (view_) UnmapViewOfFile(std::exchange(view_, nullptr));
  section_.reset();
  ready_.reset();
  done_.reset();
  recover_.reset();
}

bool DisplayRecoveryRecord::watchdogAlive() const {
  return view_ && watchdog_ && WaitForSingleObject(watchdog_.get(), 0) == WAIT_TIMEOUT &&
         display_identity_matches(*view_, /*strict=*/true) == IdentityMatch::same;
}

// The journal

DisplayRecoveryJournalLock::DisplayRecoveryJournalLock(std::wstring valueName, bool create)
    : mutex_(CreateMutexW(nullptr, FALSE, kRecoveryMutex)), valueName_(std::move(valueName)) {
  if (!mutex_) return;
  const DWORD waited = WaitForSingleObject(mutex_.get(), kMutexWait);
  acquired_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (!acquired_) return;
  constexpr REGSAM kAccess = KEY_SET_VALUE | KEY_QUERY_VALUE;
  if (create) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kRecoveryJournalKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                    kAccess, nullptr, key_.put(), nullptr);
  } else {
    RegOpenKeyExW(HKEY_CURRENT_USER, kRecoveryJournalKey, 0, kAccess, key_.put());
  }
}

DisplayRecoveryJournalLock::~DisplayRecoveryJournalLock() {
  key_.reset();
  if (acquired_) ReleaseMutex(mutex_.get());
}

bool DisplayRecoveryJournalLock::write(const DisplayRecoveryState& state) const {
  if (!key_) return false;
  const auto sealed = protect_data({reinterpret_cast<const std::uint8_t*>(&state), sizeof(state)},
                                   kJournalDescription);
  if (!sealed) return false;
  return RegSetValueExW(key_.get(), valueName_.c_str(), 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(sealed->data()),
                        static_cast<DWORD>(sealed->size())) == ERROR_SUCCESS &&
         RegFlushKey(key_.get()) == ERROR_SUCCESS;
}

void DisplayRecoveryJournalLock::remove() const {
  if (key_ && RegDeleteValueW(key_.get(), valueName_.c_str()) == ERROR_SUCCESS)
    RegFlushKey(key_.get());
}

bool read_display_recovery_state(const DisplayRecoveryJournalLock& lock,
                                 DisplayRecoveryState& state) {
  if (!lock.key()) return false;
  Bytes sealed(kJournalValueLimit);
  DWORD size = kJournalValueLimit;
  if (RegGetValueW(lock.key(), nullptr, lock.valueName().c_str(), RRF_RT_REG_BINARY, nullptr,
                   sealed.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  sealed.resize(size);
  auto plain = unprotect_data(sealed);
  if (!plain) return false;
  const bool fits = plain->size() == sizeof(DisplayRecoveryState);
  if (fits) std::memcpy(&state, plain->data(), sizeof(state));
  SecureZeroMemory(plain->data(), plain->size());
  return fits && is_valid_recovery_state(state);
}

// Restoring

RestoreAnswer restore_display_from_state(const std::wstring& device, RecoveryKind kind,
                                         const std::wstring& recordId) {
  const DisplayRecoveryJournalLock lock(recovery_value_name(kind, device), /*create=*/false);
  DisplayRecoveryState state;
  if (!read_display_recovery_state(lock, state) || state.device() != device ||
      state.recoveryKind() != kind) {
    return RestoreAnswer::leave;
  }
  bool strict = true;
  if (!recordId.empty()) {
    if (state.id() != recordId) return RestoreAnswer::leave;
  } else {
    const auto owner = running_owner(state.ownerProcessId);
    const std::int64_t now = unix_milliseconds();
    const OwnerEvidence evidence{
        .now = now,
        .bootedAt = now - static_cast<std::int64_t>(GetTickCount64()),
        .runningSince = owner ? std::optional(owner->value_or(0)) : std::nullopt};
    // The running instance, or its watchdog, looks after its own change.
    if (!owner_is_gone(state.savedAt, evidence)) return RestoreAnswer::leave;
    if (state.savedAt <= 0 || state.savedAt > now || now - state.savedAt > kJournalLifetimeMs) {
      lock.remove();
      return RestoreAnswer::leave;
    }
    if (state.monitorPath().empty()) return RestoreAnswer::leave;
    strict = false;
  }
  if (!is_expected_input_desktop()) return RestoreAnswer::retry;
  RestoreAnswer answer = RestoreAnswer::leave;
  const IdentityMatch identity = display_identity_matches(state, strict);
  if (identity == IdentityMatch::same) {
    answer = kind == RecoveryKind::dpi ? restore_display_dpi_from_state(state, strict)
                                       : restore_display_mode_from_state(state, strict);
  } else if (identity == IdentityMatch::unknown) {
    // The display could not be read; a later attempt may see it.
    answer = RestoreAnswer::retry;
  }
  if (answer != RestoreAnswer::retry) lock.remove();
  return answer;
}

void restore_display_with_retries(const std::wstring& device, RecoveryKind kind,
                                  const std::wstring& recordId) {
  for (const auto delay : kRetryDelays) {
    std::this_thread::sleep_for(delay);
    if (restore_display_from_state(device, kind, recordId) != RestoreAnswer::retry) return;
  }
}

RestoreAnswer restore_display_dpi_from_state(const DisplayRecoveryState& state, bool strict) {
  const DisplayDpiState& saved = state.dpiState;
  if (!valid_dpi_range(saved) || !saved.textsTerminated() || saved.device() != state.device() ||
      saved.monitorPath().empty()) {
    return RestoreAnswer::leave;
  }
  const auto current = query_display_dpi_state(state.device());
  if (!current) return RestoreAnswer::retry;
  if (current->monitorPath() != saved.monitorPath() ||
      (strict && !same_dpi_display(*current, saved))) {
    return RestoreAnswer::leave;
  }
  const std::int32_t shown = dpi_percent(*current);
  if (shown == dpi_percent(saved)) return RestoreAnswer::done;
  if (shown == state.dpiPercentBefore || shown == state.dpiPercentSet) {
    return apply_display_dpi_percent(*current, dpi_percent(saved)) ? RestoreAnswer::done
                                                                   : RestoreAnswer::retry;
  }
  // The user, or Windows, chose another scale since.
  return RestoreAnswer::leave;
}

namespace {

bool same_except_size(const ModeBlock& left, const ModeBlock& right) {
  return left.bitsPerPixel == right.bitsPerPixel && left.orientation == right.orientation &&
         left.x == right.x && left.y == right.y;
}

DisplayPathEntry with_adapters_of(DisplayPathEntry entry, const DisplayPathEntry& from) {
  entry.sourceAdapterHigh = from.sourceAdapterHigh;
  entry.targetAdapterHigh = from.targetAdapterHigh;
  entry.sourceAdapterLow = from.sourceAdapterLow;
  entry.targetAdapterLow = from.targetAdapterLow;
  return entry;
}

RestoreAnswer revert_custom_trial(const std::wstring& device) {
  NvidiaDisplayApi api = nvapi_load();
  std::uint32_t id = 0;
  if (api.ready && nvapi_display_id(api, device, id)) {
    api.revertCustomDisplayTrial(&id, 1);
    note_display_mode_change();
  }
  nvapi_unload(api);
  return RestoreAnswer::done;
}

RestoreAnswer change_to_baseline(const DisplayRecoveryState& state, const DEVMODEW& current,
                                 bool strict) {
  const ModeBlock& baseline = state.baselineMode;
  if (baseline.width < 320 || baseline.width > 32768 || baseline.height < 200 ||
      baseline.height > 32768 || baseline.frequency > 2000 ||
      !same_except_size(ModeBlock::of(current), baseline)) {
    return RestoreAnswer::retry;
  }
  DEVMODEW wanted = current;
  wanted.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  wanted.dmPelsWidth = static_cast<DWORD>(baseline.width);
  wanted.dmPelsHeight = static_cast<DWORD>(baseline.height);
  wanted.dmDisplayFrequency = static_cast<DWORD>(baseline.frequency);
  const std::wstring device = state.device();
  if (ChangeDisplaySettingsExW(device.c_str(), &wanted, nullptr, CDS_TEST, nullptr) !=
      DISP_CHANGE_SUCCESSFUL) {
    return RestoreAnswer::retry;
  }
  const auto again = read_mode(device);
  if (display_identity_matches(state, strict) != IdentityMatch::same || !again ||
      ModeBlock::of(*again) != ModeBlock::of(current)) {
    return RestoreAnswer::retry;
  }
  // Dynamic only: the registry keeps the user's own mode.
  const LONG changed = ChangeDisplaySettingsExW(device.c_str(), &wanted, nullptr, 0, nullptr);
  note_display_mode_change();
  if (changed != DISP_CHANGE_SUCCESSFUL) return RestoreAnswer::retry;
  return RestoreAnswer::done;
}

}  // namespace

RestoreAnswer restore_display_mode_from_state(const DisplayRecoveryState& state, bool strict) {
  const std::wstring device = state.device();
  auto current = read_mode(device);
  if (!current) return RestoreAnswer::retry;
  const ModeBlock& baseline = state.baselineMode;
  const auto isApplied = [&](const DEVMODEW& mode) {
    return state.appliedModeA.matches(mode) || state.appliedModeB.matches(mode);
  };
  const auto isBeforeTopology = [&](const DEVMODEW& mode) {
    return state.modeBeforeTopology.matches(mode) || baseline.matches(mode);
  };

  if (state.topologyKind == 0) {
    // The owner may have died just after its change, which the display may not report yet.
    if (strict && baseline.matches(*current) && !(baseline == state.appliedModeB)) {
      current = read_mode_unless(device, baseline, current);
      if (!current) return RestoreAnswer::retry;
    }
    if (baseline.matches(*current)) return RestoreAnswer::done;
    if (!isApplied(*current)) return RestoreAnswer::leave;
  } else {
    const bool aware = state.topologyKind == 2;
    auto topology = capture_display_topology(device, aware);
    if (!topology) return RestoreAnswer::retry;
    if (!topology->sourceModeMatches()) return RestoreAnswer::leave;
    DisplayPathEntry live = display_path_entry(*topology);
    if (!strict) live = with_adapters_of(live, state.baselinePath);
    const auto same = [&](const DisplayPathEntry& saved) {
      return live == (strict ? saved : with_adapters_of(saved, state.baselinePath));
    };
    if (same(state.baselinePath)) {
      if (!isBeforeTopology(*current)) return RestoreAnswer::leave;
    } else if (same(state.pathBefore) || same(state.pathAfter)) {
      if (!isApplied(*current)) return RestoreAnswer::leave;
      const DisplayPathEntry& target = state.baselinePath;
      if (display_identity_matches(state, strict) != IdentityMatch::same ||
          !topology->apply(target.sourceWidth, target.sourceHeight,
                           static_cast<DISPLAYCONFIG_SCALING>(target.scaling), true)) {
        return RestoreAnswer::retry;
      }
      const auto after = capture_display_topology(device, aware);
      if (!after || !after->sourceModeMatches()) return RestoreAnswer::retry;
      const DisplayPathEntry reached = display_path_entry(*after);
      if (reached.sourceWidth != target.sourceWidth ||
          reached.sourceHeight != target.sourceHeight || reached.scaling != target.scaling) {
        return RestoreAnswer::retry;
      }
      current = read_mode(device);
      if (!current) return RestoreAnswer::retry;
      if (!isBeforeTopology(*current)) return RestoreAnswer::leave;
    } else {
      return baseline.matches(*current) ? RestoreAnswer::done : RestoreAnswer::leave;
    }
  }

  if (baseline.matches(*current)) return RestoreAnswer::done;
  if (state.customTrial == 1 && strict) {
    revert_custom_trial(device);
  } else if (const RestoreAnswer changed = change_to_baseline(state, *current, strict);
             changed != RestoreAnswer::done) {
    return changed;
  }
  const auto last = read_mode_unless(device, ModeBlock::of(*current), read_mode(device));
  return last && baseline.matches(*last) ? RestoreAnswer::done : RestoreAnswer::retry;
}

void recover_displays_at_startup() {
  ignore_failure([] {
    for (DWORD index = 0; index < kStartupDevices; ++index) {
      DISPLAY_DEVICEW device{};
      device.cb = sizeof(device);
      if (!EnumDisplayDevicesW(nullptr, index, &device, 0)) break;
      if ((device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) == 0) continue;
      const std::wstring name = device.DeviceName;
      restore_display_with_retries(name, RecoveryKind::mode, {});
      restore_display_with_retries(name, RecoveryKind::dpi, {});
    }
  });
}

}  // namespace pelmar
