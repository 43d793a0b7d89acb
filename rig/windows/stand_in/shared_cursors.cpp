// Cursors that another process shows. Windows' cursor handles hold in every process, so a program
// can copy the cursor that another program's window shows; Wine keeps a cursor inside its own
// process and refuses its handle elsewhere. Only the process that shows it knows which cursor a
// handle is, so the scenario says: setting "shared-cursors" {"<handle, in decimal>": <the system
// cursor's id, such as 32515 for the cross>}. A copy of a listed handle that Wine refuses is a copy
// of the same system cursor, as this process has it; any other handle is refused as Wine does.
#include <windows.h>

#include <cstdint>
#include <string>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

HICON WINAPI copy_icon(HICON icon) {
  if (const HICON copy = CopyIcon(icon)) return copy;
  const Json listed = setting("shared-cursors", Json::object());
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(icon));
  const auto found = listed.is_object() ? listed.find(key) : listed.end();
  if (found == listed.end() || !found->is_number_integer()) return nullptr;
  const HCURSOR system = LoadCursorW(nullptr, MAKEINTRESOURCEW(found->get<int>()));
  return system ? CopyIcon(system) : nullptr;
}

void install() { replace_import("CopyIcon", copy_icon); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
