#pragma once

#include <memory>

#include "account/lock_screen.h"

namespace pelmar {

// The desktop agent of this session stands behind a locked or secure desktop, and the enrollment
// prompt takes its place while a viewer enrolls.
std::shared_ptr<LockScreen> make_agent_lock_screen();

}  // namespace pelmar
