// A full disk. Setting "full-folder": a Windows folder; writes to files below it fail with
// ERROR_DISK_FULL, as they would on a volume with no space left.
#include <windows.h>

#include <string>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

bool lies_in_full_folder(HANDLE file) {
  const Json folder = setting("full-folder");
  if (!folder.is_string()) return false;
  wchar_t path[MAX_PATH * 4]{};
  const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, VOLUME_NAME_DOS);
  if (length == 0 || length >= MAX_PATH * 4) return false;
  std::wstring text(path, length);
  if (text.starts_with(L"\\\\?\\")) text.erase(0, 4);
  const std::string wanted = folder.get<std::string>();
  const std::wstring prefix(wanted.begin(), wanted.end());
  return text.size() > prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

BOOL WINAPI write_file(HANDLE file, const void* bytes, DWORD size, DWORD* written,
                       OVERLAPPED* overlapped) {
  if (size > 0 && GetFileType(file) == FILE_TYPE_DISK && lies_in_full_folder(file)) {
    if (written) *written = 0;
    report("disk-full");
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return WriteFile(file, bytes, size, written, overlapped);
}

void install() { replace_import("WriteFile", write_file); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
