// A user's environment block, as the service builds it for a process in the user's session.
// Wine's has none of the variables that reach the screen, the speakers and the rig's folders,
// which Windows does not need; they are carried over from this process.
#include <windows.h>

#include <userenv.h>

#include <mutex>
#include <set>
#include <string>

#include "rig/windows/stand_in/patch.h"

namespace stand_in {
namespace {

constexpr const wchar_t* kCarried[] = {L"DISPLAY",         L"PULSE_SERVER",   L"HOME",
                                       L"XDG_RUNTIME_DIR", L"XDG_CACHE_HOME", L"LP_NUM_THREADS",
                                       L"WINEDEBUG"};

std::mutex blocksMutex;
std::set<void*> blocks;

BOOL WINAPI create_environment_block(void** block, HANDLE token, BOOL inherit) {
  void* original = nullptr;
  if (!CreateEnvironmentBlock(&original, token, inherit)) return FALSE;
  std::wstring text;
  for (const wchar_t* entry = static_cast<const wchar_t*>(original); *entry;
       entry += wcslen(entry) + 1) {
    text.append(entry).push_back(L'\0');
  }
  DestroyEnvironmentBlock(original);
  for (const wchar_t* name : kCarried) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(name, value, std::size(value));
    if (length > 0 && length < std::size(value))
      text.append(name).append(L"=").append(value).push_back(L'\0');
  }
  text.push_back(L'\0');
  auto* copy = new wchar_t[text.size()];
  std::copy(text.begin(), text.end(), copy);
  const std::lock_guard lock(blocksMutex);
  blocks.insert(copy);
  *block = copy;
  return TRUE;
}

BOOL WINAPI destroy_environment_block(void* block) {
  const std::lock_guard lock(blocksMutex);
  if (blocks.erase(block) == 0) return DestroyEnvironmentBlock(block);
  delete[] static_cast<wchar_t*>(block);
  return TRUE;
}

void install() {
  replace_import("CreateEnvironmentBlock", create_environment_block);
  replace_import("DestroyEnvironmentBlock", destroy_environment_block);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
