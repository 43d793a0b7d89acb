#pragma once

#include <string>

#include "base/json.h"
#include "shell/ui/theme.h"

// One device of the account, as the account runtime lists it.
namespace pelmar {

constexpr int kDeviceRowHeight = 64;

inline std::string row_id(const Json& row) { return row.value("id", std::string()); }
inline bool is_this_pc(const Json& row) { return row.value("self", false); }
bool is_computer(const Json& row);
std::wstring row_name(const Json& row);

// For screen readers and keyboard search. The end of the id tells devices of one name apart.
std::wstring device_item_text(const Json& row, bool withId);
void draw_device_card(const Theme& theme, const DRAWITEMSTRUCT& item, const Json& row);

}  // namespace pelmar
