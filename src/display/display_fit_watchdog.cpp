#include "display/display_fit_watchdog.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/handles.h"
#include "display/recovery_record.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kIdLength = 36;
// Time for the display to settle after its owner went, before a restore is tried.
constexpr auto kDpiSettle = 450ms;
constexpr auto kModeSettle = 150ms;

bool is_id_character(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') ||
         c == L'-';
}

}  // namespace

std::wstring section_object_name(std::wstring_view id, std::wstring_view suffix) {
  std::wstring name = L"Local\\PelmarDisplayFit-";
  name += id;
  name += suffix;
  return name;
}

bool is_recovery_record_id(std::wstring_view id) {
  return id.size() == kIdLength && std::ranges::all_of(id, is_id_character);
}

int run_display_fit_watchdog(std::uint32_t ownerProcessId, const std::wstring& id) {
  if (ownerProcessId == 0 || !is_recovery_record_id(id))
    return static_cast<int>(WatchdogExit::malformedId);

  const Handle owner(OpenProcess(SYNCHRONIZE, FALSE, ownerProcessId));
  const Handle section(
      OpenFileMappingW(FILE_MAP_READ, FALSE, section_object_name(id, L"-state").c_str()));
  const Handle ready(
      OpenEventW(EVENT_MODIFY_STATE, FALSE, section_object_name(id, L"-ready").c_str()));
  const Handle done(OpenEventW(SYNCHRONIZE, FALSE, section_object_name(id, L"-done").c_str()));
  const Handle recover(
      OpenEventW(SYNCHRONIZE, FALSE, section_object_name(id, L"-recover").c_str()));
  if (!owner || !section || !ready || !done || !recover)
    return static_cast<int>(WatchdogExit::objectsMissing);

  const MappedView view(
      MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, sizeof(DisplayRecoveryState)));
  if (!view) return static_cast<int>(WatchdogExit::recordMismatch);
  const auto* record = static_cast<const volatile DisplayRecoveryState*>(view.get());
  if (record->ownerProcessId != ownerProcessId)
    return static_cast<int>(WatchdogExit::recordMismatch);

  SetEvent(ready.get());
  // The order gives "-done" precedence when several are signalled together.
  const HANDLE waits[] = {done.get(), owner.get(), recover.get()};
  const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
  if (woken != WAIT_OBJECT_0 + 1 && woken != WAIT_OBJECT_0 + 2)
    return static_cast<int>(WatchdogExit::done);

  // The owner may have changed kind and device up to its end; read them now.
  const auto kind = static_cast<RecoveryKind>(record->kind);
  std::this_thread::sleep_for(kind == RecoveryKind::dpi ? kDpiSettle : kModeSettle);
  wchar_t device[32];
  for (std::size_t i = 0; i < std::size(device); ++i) device[i] = record->deviceName[i];
  const std::size_t length = wcsnlen(device, std::size(device));
  if (length > 0 && length < std::size(device)) {
    ignore_failure([&] { restore_display_with_retries({device, length}, kind, id); });
  }
  return static_cast<int>(WatchdogExit::done);
}

}  // namespace pelmar
