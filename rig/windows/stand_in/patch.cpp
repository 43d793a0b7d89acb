/*
 * Redirects a program's calls to Windows functions by rewriting the import address table of its
 * executable. Facility constructors queue install functions; install_stand_in runs them to fill a
 * map from function name to replacement, then writes the matches into the table. Run-time lookups
 * through GetProcAddress consult the same map. COM methods are swapped separately, in the virtual
 * table that an object points to.
 */
#include "rig/windows/stand_in/patch.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace stand_in {
namespace {

// Both are filled before the program starts a thread, and only read afterwards.
std::vector<void (*)()>& installers() {
  static std::vector<void (*)()> list;
  return list;
}

std::map<std::string, void*, std::less<>>& replacements() {
  // Never deleted, so lookups still work while static objects are destroyed at exit.
  static auto* const byName = new std::map<std::string, void*, std::less<>>;
  return *byName;
}

void overwrite(void** place, void* value) {
  DWORD protection = 0;
  VirtualProtect(place, sizeof *place, PAGE_EXECUTE_READWRITE, &protection);
  *place = value;
  VirtualProtect(place, sizeof *place, protection, &protection);
}

void patch_import_table(HMODULE program) {
  const auto at = [&]<typename T>(ULONGLONG offset) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(program) + offset);
  };
  const auto* headers =
      at.operator()<IMAGE_NT_HEADERS>(at.operator()<IMAGE_DOS_HEADER>(0)->e_lfanew);
  const DWORD imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  if (imports == 0) return;

  for (auto* dll = at.operator()<IMAGE_IMPORT_DESCRIPTOR>(imports); dll->Name != 0; ++dll) {
    auto* address = at.operator()<void*>(dll->FirstThunk);
    // The two arrays run in parallel: names come from this one, because the loader has overwritten
    // the other with addresses.
    for (auto* entry = at.operator()<ULONGLONG>(dll->OriginalFirstThunk); *entry != 0;
         ++entry, ++address) {
      if (IMAGE_SNAP_BY_ORDINAL(*entry)) continue;
      const auto found = replacements().find(at.operator()<IMAGE_IMPORT_BY_NAME>(*entry)->Name);
      if (found != replacements().end()) overwrite(address, found->second);
    }
  }
}

FARPROC WINAPI get_proc_address(HMODULE module, const char* name) {
  // An ordinal is passed as a small number in place of the pointer, and reading it as text would
  // crash.
  if (!IS_INTRESOURCE(name)) {
    const auto found = replacements().find(name);
    if (found != replacements().end()) return reinterpret_cast<FARPROC>(found->second);
  }
  return GetProcAddress(module, name);
}

}  // namespace

Facility::Facility(void (*install)()) { installers().push_back(install); }

void* replace_import_address(const char* name, void* replacement) {
  // A new name starts as null, so the first caller gets null back.
  return std::exchange(replacements()[name], replacement);
}

void replace_slot(void* object, std::size_t slot, void* replacement, void** original) {
  static std::mutex mutex;
  const std::scoped_lock lock(mutex);
  void** place = *static_cast<void***>(object) + slot;
  // Storing the replacement as the original would make it call itself endlessly.
  if (*place == replacement) return;
  *original = *place;
  overwrite(place, replacement);
}

extern "C" __declspec(dllexport) void install_stand_in() {
  // A program may import several of the proxies.
  for (const auto install : std::exchange(installers(), {})) install();
  replace_import("GetProcAddress", get_proc_address);
  // Comes last because only names already in the map are patched.
  patch_import_table(GetModuleHandleW(nullptr));
}

}  // namespace stand_in
