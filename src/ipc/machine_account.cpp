#include "ipc/machine_account.h"

#include <aclapi.h>
#include <shlobj.h>

#include "base/process.h"
#include "base/security.h"
#include "ipc/relay_store.h"

namespace pelmar {
namespace {

bool is_trusted_folder(const Path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  PSID owner = nullptr;
  SecurityDescriptor descriptor;
  return GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                               nullptr, nullptr, nullptr, descriptor.put()) == ERROR_SUCCESS &&
         is_system_or_administrators(owner);
}

bool create_accounts_folder(const Path& folder) {
  const SecurityDescriptor descriptor =
      descriptor_from_sddl(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  if (!descriptor) return false;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  CreateDirectoryW(folder.parent_path().c_str(), nullptr);
  return CreateDirectoryW(folder.c_str(), &security) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

Path accounts_folder(CreateFolder create) {
  const Path programData = known_folder(FOLDERID_ProgramData);
  if (programData.empty()) return {};
  const Path folder = programData / L"Pelmar" / L"Accounts";
  if (create == CreateFolder::yes && !create_accounts_folder(folder)) return {};
  return is_trusted_folder(folder) ? folder : Path();
}

Path machine_account_path(const std::wstring& sid, CreateFolder create) {
  if (sid.empty() || sid.find_first_of(L"\\/:*?\"<>|.") != std::wstring::npos) return {};
  const Path folder = accounts_folder(create);
  return folder.empty() ? Path() : folder / (sid + L".dpapi");
}

std::wstring machine_account_owner() {
  return machine_mode() ? read_relay_value(L"OwnerSid") : current_user_sid();
}

Handle machine_account_file(const Path& path) {
  const std::wstring sid = machine_account_owner();
  // The text goes into SDDL, where any other character could add an entry of its own.
  if (sid.empty() || sid.find_first_not_of(L"S-0123456789") != std::wstring::npos) return {};
  const SecurityDescriptor descriptor =
      descriptor_from_sddl(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + sid + L")S:(ML;;NWNRNX;;;HI)");
  if (!descriptor) return {};
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace pelmar
