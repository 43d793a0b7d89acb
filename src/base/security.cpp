#include "base/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>

namespace pelmar {

SecurityDescriptor descriptor_from_sddl(const std::wstring& sddl) {
  SecurityDescriptor descriptor;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                       descriptor.put(), nullptr);
  return descriptor;
}

std::wstring current_user_sid() {
  alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  LocalMemory<wchar_t*> text;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, user.data(), user.size(), &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, text.put())) {
    return {};
  }
  return text.get();
}

bool is_system_or_administrators(PSID sid) {
  return sid && (IsWellKnownSid(sid, WinLocalSystemSid) ||
                 IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

bool set_high_integrity_label(HANDLE object, SE_OBJECT_TYPE type, bool inherit) {
  const SecurityDescriptor descriptor =
      descriptor_from_sddl(inherit ? L"S:(ML;OICI;NWNR;;;HI)" : L"S:(ML;;NWNR;;;HI)");
  ACL* label = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  return descriptor && GetSecurityDescriptorSacl(descriptor.get(), &present, &label, &defaulted) &&
         present &&
         SetSecurityInfo(object, type, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                         label) == ERROR_SUCCESS;
}

}  // namespace pelmar
