// Renaming an open file by handle. Wine refuses the extended rename information (87): the flags
// that NTFS offers are mapped onto the plain rename, and the ones no caller of the product needs
// are refused. A rename that may not replace must also fail on a link of the target's name, which
// NTFS counts as an existing item and Wine does not always.
#include <windows.h>

#include <string>
#include <vector>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplaceIfExists = 0x1;
constexpr DWORD kPosixSemantics = 0x2;

// Whether a directory entry of that name exists, a link to anything or to nothing included.
bool name_taken(const FILE_RENAME_INFO& information) {
  const std::wstring target(information.FileName, information.FileNameLength / sizeof(wchar_t));
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW(target.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

BOOL WINAPI set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* information,
                                 DWORD size) {
  if (kind == FileRenameInfo && size >= sizeof(FILE_RENAME_INFO)) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(information);
    if (!rename->ReplaceIfExists && rename->RootDirectory == nullptr && name_taken(*rename)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  if (kind != kRenameInfoEx) return SetFileInformationByHandle(file, kind, information, size);
  const auto* extended = static_cast<const FILE_RENAME_INFO*>(information);
  if (size < sizeof(FILE_RENAME_INFO) ||
      size < offsetof(FILE_RENAME_INFO, FileName) + extended->FileNameLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (extended->Flags & ~(kReplaceIfExists | kPosixSemantics)) {
    return refuse(FALSE, "extended rename flags that the rig does not model");
  }
  std::vector<std::uint8_t> buffer(size);
  std::memcpy(buffer.data(), information, size);
  auto* plain = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  plain->Flags = 0;
  plain->ReplaceIfExists = (extended->Flags & kReplaceIfExists) != 0;
  return set_file_information(file, FileRenameInfo, plain, size);
}

void install() { replace_import("SetFileInformationByHandle", set_file_information); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
