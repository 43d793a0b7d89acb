// The owner of a file or folder, which Wine takes and forgets.
// Setting "file-owner": the SID, or its SDDL abbreviation, that every path reads back as.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// Puts the owner that the scenario set in place of the one that Wine reported.
DWORD owner_as_set(DWORD status, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner,
                   PSECURITY_DESCRIPTOR* descriptor) {
  const Json sid = setting("file-owner");
  if (status != ERROR_SUCCESS || type != SE_FILE_OBJECT || wanted != OWNER_SECURITY_INFORMATION ||
      sid.is_null()) {
    return status;
  }
  LocalFree(*descriptor);
  ConvertStringSecurityDescriptorToSecurityDescriptorA(("O:" + sid.get<std::string>()).c_str(),
                                                       SDDL_REVISION_1, descriptor, nullptr);
  BOOL defaulted = FALSE;
  if (owner) GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
  return ERROR_SUCCESS;
}

DWORD WINAPI get_named_security_info(const wchar_t* name, SE_OBJECT_TYPE type,
                                     SECURITY_INFORMATION wanted, PSID* owner, PSID* group,
                                     ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  return owner_as_set(
      GetNamedSecurityInfoW(name, type, wanted, owner, group, dacl, sacl, descriptor), type, wanted,
      owner, descriptor);
}

// What another facility put in place of GetSecurityInfo before this one, if anything.
decltype(&GetSecurityInfo) earlierGetSecurityInfo = nullptr;

// The same for a file or folder opened by handle.
DWORD WINAPI get_security_info(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted,
                               PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                               PSECURITY_DESCRIPTOR* descriptor) {
  const auto next = earlierGetSecurityInfo ? earlierGetSecurityInfo : GetSecurityInfo;
  return owner_as_set(next(handle, type, wanted, owner, group, dacl, sacl, descriptor), type,
                      wanted, owner, descriptor);
}

void install() {
  replace_import("GetNamedSecurityInfoW", get_named_security_info);
  earlierGetSecurityInfo = replace_import("GetSecurityInfo", get_security_info);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
