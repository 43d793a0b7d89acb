// Stands in for the gamepad bus installer: it records its start beside itself and makes the rig's
// bus answer from then on, as the installed driver would.
#include <windows.h>

#include <string>

namespace {

void write_text(const std::wstring& path, const std::string& text, DWORD disposition) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0) return 1;
  std::wstring folder(self, length);
  folder.resize(folder.find_last_of(L'\\'));
  const std::wstring commandLine = GetCommandLineW();
  const std::string line(commandLine.begin(), commandLine.end());
  write_text(folder + L"\\gamepad-installer-runs.log", line + "\n", OPEN_ALWAYS);
  // The steering folder is the rig's; see rig/pc/steering.py.
  const std::wstring draft = L"Z:\\run\\pc\\steering\\gamepad-draft";
  DeleteFileW(draft.c_str());
  write_text(draft, "true", CREATE_NEW);
  return MoveFileExW(draft.c_str(), L"Z:\\run\\pc\\steering\\settings\\gamepad-bus",
                     MOVEFILE_REPLACE_EXISTING)
             ? 0
             : 2;
}
