// Renaming an open file with the extended rename information, which Wine refuses (87).
// The flags that NTFS offers are mapped onto the plain rename; the ones no caller of the product
// needs are refused, as a Windows without them would.
#include <windows.h>

#include <vector>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplaceIfExists = 0x1;
constexpr DWORD kPosixSemantics = 0x2;

BOOL WINAPI set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* information,
                                 DWORD size) {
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
  return SetFileInformationByHandle(file, FileRenameInfo, plain, size);
}

void install() { replace_import("SetFileInformationByHandle", set_file_information); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
