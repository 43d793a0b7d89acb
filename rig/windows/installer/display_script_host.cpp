// Stands in for Windows PowerShell running the virtual display component's script: it records its
// command line beside the script and ends with the code that the script's "exit N" line names, as
// the script would after its own checks.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring script_path(const std::wstring& commandLine) {
  const std::wstring flag = L"-File \"";
  const std::size_t start = commandLine.find(flag);
  if (start == std::wstring::npos) return {};
  const std::size_t from = start + flag.size();
  const std::size_t end = commandLine.find(L'"', from);
  return end == std::wstring::npos ? std::wstring() : commandLine.substr(from, end - from);
}

std::string read_text(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[4096];
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  return ok ? std::string(buffer, read) : std::string();
}

void append_text(const std::wstring& path, const std::string& text) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain() {
  const std::wstring commandLine = GetCommandLineW();
  const std::wstring script = script_path(commandLine);
  if (script.empty()) return 1;
  const std::wstring folder = script.substr(0, script.find_last_of(L'\\'));
  append_text(folder + L"\\display-script-runs.log",
              std::string(commandLine.begin(), commandLine.end()) + "\n");
  const std::string text = read_text(script);
  const std::size_t exit = text.find("exit ");
  if (exit == std::string::npos) return 1;
  // Long enough for the window to show the installation under way.
  Sleep(500);
  return static_cast<int>(std::strtoul(text.c_str() + exit + 5, nullptr, 10));
}
