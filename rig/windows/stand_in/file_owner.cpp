// The owner of a file or folder, which Wine takes and forgets.
// Setting "file-owner": the SID, or its SDDL abbreviation, that every path reads back as.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

DWORD WINAPI get_named_security_info(const wchar_t* name, SE_OBJECT_TYPE type,
                                     SECURITY_INFORMATION wanted, PSID* owner, PSID* group,
                                     ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  const DWORD status =
      GetNamedSecurityInfoW(name, type, wanted, owner, group, dacl, sacl, descriptor);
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

void install() { replace_import("GetNamedSecurityInfoW", get_named_security_info); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
