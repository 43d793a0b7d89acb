// The user's preferred interface languages. Setting "ui-languages": a list of names.
#include <windows.h>

#include <algorithm>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

BOOL WINAPI get_user_preferred_ui_languages(DWORD flags, ULONG* count, wchar_t* buffer,
                                            ULONG* length) {
  const Json names = setting("ui-languages");
  if (names.is_null()) return GetUserPreferredUILanguages(flags, count, buffer, length);

  std::string block;
  for (const Json& name : names) block += name.get<std::string>() + '\0';
  block += '\0';
  const ULONG capacity = std::exchange(*length, static_cast<ULONG>(block.size()));
  *count = static_cast<ULONG>(names.size());
  if (!buffer) return TRUE;
  if (capacity < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::ranges::copy(block, buffer);
  return TRUE;
}

void install() { replace_import("GetUserPreferredUILanguages", get_user_preferred_ui_languages); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
