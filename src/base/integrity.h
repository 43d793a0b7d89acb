#pragma once

#include <windows.h>

#include <accctrl.h>

// Integrity levels are the SECURITY_MANDATORY_*_RID numbers. 0 means "could not be read".
namespace pelmar {

DWORD token_integrity_level(HANDLE token);
DWORD process_integrity_level();

inline bool runs_at_high_integrity() {
  return process_integrity_level() >= SECURITY_MANDATORY_HIGH_RID;
}

// The level that the object's label demands of writers. An object without such a label counts as
// medium.
DWORD object_integrity_level(HANDLE object, SE_OBJECT_TYPE type);

}  // namespace pelmar
