#pragma once

#include <windows.h>

#include <accctrl.h>

#include <string>

#include "base/handles.h"

namespace pelmar {

using SecurityDescriptor = LocalMemory<PSECURITY_DESCRIPTOR>;

// Empty when the text is not valid SDDL.
SecurityDescriptor descriptor_from_sddl(const std::wstring& sddl);

// The string SID of this process's user. Empty on failure.
std::wstring current_user_sid();

// Whether the SID is LocalSystem or the Administrators group, which no ordinary user can pose as.
bool is_system_or_administrators(PSID sid);

// Labels an open file or key so that less trusted processes can neither write nor read it.
bool set_high_integrity_label(HANDLE object, SE_OBJECT_TYPE type, bool inherit);

}  // namespace pelmar
