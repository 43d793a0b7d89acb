#pragma once

namespace stand_in {

// Whether this program runs as LocalSystem: the service manager started it, LocalSystem started
// it with its own token, or the scenario says so ("local-system").
bool runs_as_local_system();

// This program's integrity level, a SECURITY_MANDATORY_*_RID (session.cpp says how it is chosen).
unsigned long process_integrity_level();

// Whether a mandatory label whose policy is `mask` keeps a principal of a lower level from
// `access` to a file or pipe (labels.cpp).
bool label_refuses(unsigned long mask, unsigned long access);

}  // namespace stand_in
