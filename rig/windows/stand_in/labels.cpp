// Integrity labels, which Wine takes and forgets.
// Settings "file-label" and "key-label": what every file, or key, reads back as. "high",
// "unreadable", or by default no label.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// What another facility put in place of GetSecurityInfo before this one, if anything.
decltype(&GetSecurityInfo) earlierGetSecurityInfo = nullptr;

DWORD WINAPI get_security_info(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted,
                               PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                               PSECURITY_DESCRIPTOR* descriptor) {
  if (wanted != LABEL_SECURITY_INFORMATION) {
    const auto next = earlierGetSecurityInfo ? earlierGetSecurityInfo : GetSecurityInfo;
    return next(object, type, wanted, owner, group, dacl, sacl, descriptor);
  }
  const Json label = setting(type == SE_REGISTRY_KEY ? "key-label" : "file-label");
  if (label == "unreadable") return ERROR_ACCESS_DENIED;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(
      label == "high" ? L"S:(ML;;NWNR;;;HI)" : L"D:", SDDL_REVISION_1, descriptor, nullptr);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  *sacl = nullptr;
  GetSecurityDescriptorSacl(*descriptor, &present, sacl, &defaulted);
  return ERROR_SUCCESS;
}

void install() { earlierGetSecurityInfo = replace_import("GetSecurityInfo", get_security_info); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
