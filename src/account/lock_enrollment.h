#pragma once

#include <memory>

#include "account/lock_screen.h"

namespace pelmar {

std::unique_ptr<LockEnrollment> make_session_enrollment(LockScreen::Session session,
                                                        LockScreen& lockScreen);

}  // namespace pelmar
