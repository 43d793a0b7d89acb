#pragma once

#include <windows.h>

#include <accctrl.h>

// Integrity levels are the SECURITY_MANDATORY_*_RID numbers. 0 means "could not be read".
namespace pelmar {

DWORD token_integrity_level(HANDLE token);
DWORD process_integrity_level();

// The level that the object's label demands of writers. An object without such a label counts as
// medium.
DWORD object_integrity_level(HANDLE object, SE_OBJECT_TYPE type);

}  // namespace pelmar
