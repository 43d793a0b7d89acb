#include "base/integrity.h"

#include <aclapi.h>

#include "base/bytes.h"
#include "base/handles.h"

namespace pelmar {
namespace {

constexpr DWORD kMaxLabelBytes = 1024;

DWORD level_of(PSID label) {
  if (!label || !IsValidSid(label)) return 0;
  const UCHAR count = *GetSidSubAuthorityCount(label);
  return count == 0 ? 0 : *GetSidSubAuthority(label, count - 1);
}

}  // namespace

DWORD token_integrity_level(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size < sizeof(TOKEN_MANDATORY_LABEL) || size > kMaxLabelBytes) return 0;
  Bytes buffer(size);
  if (!GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) return 0;
  return level_of(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid);
}

DWORD process_integrity_level() { return token_integrity_level(GetCurrentProcessToken()); }

DWORD object_integrity_level(HANDLE object, SE_OBJECT_TYPE type) {
  ACL* labels = nullptr;
  LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  if (GetSecurityInfo(object, type, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &labels,
                      descriptor.put()) != ERROR_SUCCESS) {
    return 0;
  }
  for (DWORD index = 0; labels && index < labels->AceCount; ++index) {
    SYSTEM_MANDATORY_LABEL_ACE* entry = nullptr;
    if (!GetAce(labels, index, reinterpret_cast<void**>(&entry)) ||
        entry->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      continue;
    }
    if (!(entry->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP)) break;
    return level_of(&entry->SidStart);
  }
  return SECURITY_MANDATORY_MEDIUM_RID;
}

}  // namespace pelmar
