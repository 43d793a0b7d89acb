#include "base/paths.h"

#include <shlobj.h>

#include "base/com.h"

namespace pelmar {

Path known_folder(const GUID& id) {
  ComMemory<wchar_t*> folder;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, folder.put()))) return {};
  return folder.get();
}

Path app_data_folder() {
  const Path local = known_folder(FOLDERID_LocalAppData);
  return local.empty() ? Path() : local / L"PelmarWindows";
}

Path executable_path() {
  constexpr DWORD kCapacity = 32'768;
  std::wstring buffer(kCapacity, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kCapacity);
  if (length == kCapacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return {};
  }
  return buffer.substr(0, length);
}

}  // namespace pelmar
