#pragma once

namespace stand_in {

// Whether this program runs as LocalSystem: the service manager started it, LocalSystem started
// it with its own token, or the scenario says so ("local-system").
bool runs_as_local_system();

}  // namespace stand_in
