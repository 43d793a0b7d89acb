// A file's creation time, which Wine lets follow its last write. NTFS keeps it from the file's
// creation on, and identities built on it rely on that. The stand-in derives it from the file's
// index, which Wine does keep, so that it stays the same in every process and across renames.
#include <windows.h>

#include <cstdint>

#include "rig/windows/stand_in/patch.h"

namespace stand_in {
namespace {

// 2020-01-01 in 100 ns units since 1601.
constexpr std::uint64_t kEpoch = 132'223'104'000'000'000ULL;
constexpr std::uint64_t kTicksPerSecond = 10'000'000ULL;
// About thirty years of seconds.
constexpr std::uint64_t kSpread = 946'080'000ULL;

BOOL WINAPI get_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  if (!GetFileInformationByHandle(file, information)) return FALSE;
  const std::uint64_t index =
      (std::uint64_t{information->nFileIndexHigh} << 32) | information->nFileIndexLow;
  const std::uint64_t key = (index * 0x9E3779B97F4A7C15ULL) ^ information->dwVolumeSerialNumber;
  const std::uint64_t created = kEpoch + (key % kSpread) * kTicksPerSecond;
  information->ftCreationTime.dwLowDateTime = static_cast<DWORD>(created);
  information->ftCreationTime.dwHighDateTime = static_cast<DWORD>(created >> 32);
  return TRUE;
}

void install() { replace_import("GetFileInformationByHandle", get_file_information); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
