// Registry rights, which Wine does not enforce. Setting "read-only-values": a list of value names.
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

LSTATUS WINAPI set_key_value(HKEY key, const wchar_t* path, const wchar_t* name, DWORD type,
                             const void* data, DWORD bytes) {
  const Json names = setting("read-only-values", Json::array());
  if (name && std::count(names.begin(), names.end(), std::filesystem::path(name).string())) {
    return ERROR_ACCESS_DENIED;
  }
  return RegSetKeyValueW(key, path, name, type, data, bytes);
}

void install() { replace_import("RegSetKeyValueW", set_key_value); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
