#pragma once

#include <memory>

#include "host/text_focus_reporter.h"

namespace pelmar {

// The finder that asks Windows UI Automation.
std::unique_ptr<TextFocusFinder> make_automation_focus_finder(TextFocusFinder::Report report);

}  // namespace pelmar
