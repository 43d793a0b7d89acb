#pragma once

#include <string>
#include <string_view>

#include "shell/pages/page_state.h"

// The texts that depend on the state, in the interface language.
namespace pelmar {

// For a key that arrives as bytes, in an event or from user_error_text.
std::wstring notice_text(std::string_view key);

const wchar_t* hero_heading_text(const AccountStatus& account);
std::wstring hero_detail_text(const PageState& state);
// In two groups of five digits.
std::wstring pc_code_text(std::wstring_view code);

// Empty unless `permissions` is an object.
std::wstring permission_summary_text(const Json& permissions);
std::wstring host_status_text(const Json& status);
std::wstring infoStatusText(const PageState& state);

// What the user can do about a failed preparation step.
const wchar_t* folder_error_text(const SetupFailure& failure);
std::wstring checklist_item_text(const wchar_t* label, const ReadinessItem& item,
                                 const wchar_t* fallback);
std::wstring readiness_summary_text(const ReadinessChecklist& checklist);

}  // namespace pelmar
