// File information as NTFS gives it, where Wine's differs.
//
// A file's creation time, which Wine lets follow its last write. NTFS keeps it from the file's
// creation on, and identities built on it rely on that. The stand-in derives it from the file's
// index, which Wine does keep, so that it stays the same in every process and across renames.
//
// A link opened with FILE_FLAG_OPEN_REPARSE_POINT. NTFS opens the link itself, and its handle
// carries the reparse-point attribute. Wine follows a Unix link to a folder and reports the
// attribute by path only, so such a handle looked like the folder it points to. The stand-in
// remembers which handles were opened that way on a path that is a reparse point, and reports the
// attribute for them.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "rig/windows/stand_in/patch.h"

namespace stand_in {
namespace {

// 2020-01-01 in 100 ns units since 1601.
constexpr std::uint64_t kEpoch = 132'223'104'000'000'000ULL;
constexpr std::uint64_t kTicksPerSecond = 10'000'000ULL;
// About thirty years of seconds.
constexpr std::uint64_t kSpread = 946'080'000ULL;

std::mutex linksMutex;
// Handles opened on a link itself. A later open that returns the same handle value replaces it.
std::unordered_set<HANDLE>& opened_links() {
  static std::unordered_set<HANDLE> handles;
  return handles;
}

bool opened_on_link(HANDLE file) {
  const std::scoped_lock lock(linksMutex);
  return opened_links().contains(file);
}

HANDLE WINAPI create_file(const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE model) {
  const DWORD attributes = (flags & FILE_FLAG_OPEN_REPARSE_POINT) && path ? GetFileAttributesW(path)
                                                                          : INVALID_FILE_ATTRIBUTES;
  const HANDLE file = CreateFileW(path, access, share, security, disposition, flags, model);
  const DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) {
    const bool link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const std::scoped_lock lock(linksMutex);
    if (link) {
      opened_links().insert(file);
    } else {
      opened_links().erase(file);
    }
  }
  SetLastError(error);
  return file;
}

BOOL WINAPI get_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  if (!GetFileInformationByHandle(file, information)) return FALSE;
  const std::uint64_t index =
      (std::uint64_t{information->nFileIndexHigh} << 32) | information->nFileIndexLow;
  const std::uint64_t key = (index * 0x9E3779B97F4A7C15ULL) ^ information->dwVolumeSerialNumber;
  const std::uint64_t created = kEpoch + (key % kSpread) * kTicksPerSecond;
  information->ftCreationTime.dwLowDateTime = static_cast<DWORD>(created);
  information->ftCreationTime.dwHighDateTime = static_cast<DWORD>(created >> 32);
  if (opened_on_link(file)) information->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

void install() {
  replace_import("GetFileInformationByHandle", get_file_information);
  replace_import("CreateFileW", create_file);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
