#pragma once

#include <memory>

#include "account/lock_screen.h"

namespace pelmar {

// The desktop agent of this session stands behind a locked or secure desktop. Enrollment of the
// viewer for the lock screen is not offered by it.
std::shared_ptr<LockScreen> make_agent_lock_screen();

}  // namespace pelmar
