#pragma once

#include <string>

#include "base/setup_error.h"

// Starting with Windows, through the user's Run key. Failures are SetupError.
namespace pelmar {

std::wstring login_item_command();

// Adds or removes the Run value, then records the choice in the preferences.
void set_login_item(bool on);

// No failure when the Run value starts this very program.
SetupFailure check_login_item();

}  // namespace pelmar
