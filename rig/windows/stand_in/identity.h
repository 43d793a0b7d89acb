#pragma once

#include <string>

namespace stand_in {

// Whether this program runs as LocalSystem: the service manager started it, LocalSystem started
// it with its own token, or the scenario says so ("local-system").
bool runs_as_local_system();

// This program's integrity level, a SECURITY_MANDATORY_*_RID (session.cpp says how it is chosen).
unsigned long process_integrity_level();

// Whether a DACL, as SDDL, grants this process all of `access` to the object that it protects
// (session.cpp, which knows the process's groups).
bool dacl_grants(const std::string& dacl, unsigned long access);

// Whether a mandatory label whose policy is `mask` keeps a principal of a lower level from
// `access` to a file or pipe (labels.cpp).
bool label_refuses(unsigned long mask, unsigned long access);

}  // namespace stand_in
