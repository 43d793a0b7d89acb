// Stands in for Windows PowerShell running the virtual display component's script: it records its
// command line beside the script, then runs the script's lines in order. A line "exit N" ends it
// with that code and "Start-Sleep -Seconds N" waits; any other line that is not empty or a "#"
// comment runs as a program to its end, as PowerShell runs a native command, whatever that
// program's code. So a scenario's script can
// install a driver's service and settings with sc.exe and reg.exe, as the real package's does.
#include <windows.h>

#include <cstdlib>
#include <sstream>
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
  char buffer[16384];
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

void run_to_end(const std::string& line) {
  std::wstring commandLine(line.begin(), line.end());
  STARTUPINFOW startup{.cb = sizeof startup};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

int wmain() {
  const std::wstring commandLine = GetCommandLineW();
  const std::wstring script = script_path(commandLine);
  if (script.empty()) return 1;
  const std::wstring folder = script.substr(0, script.find_last_of(L'\\'));
  append_text(folder + L"\\display-script-runs.log",
              std::string(commandLine.begin(), commandLine.end()) + "\n");
  std::istringstream lines(read_text(script));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    if (line.starts_with("exit ")) {
      // Long enough for the window to show the installation under way.
      Sleep(500);
      return static_cast<int>(std::strtoul(line.c_str() + 5, nullptr, 10));
    }
    const std::string sleep = "Start-Sleep -Seconds ";
    if (line.starts_with(sleep)) {
      Sleep(1000 * std::strtoul(line.c_str() + sleep.size(), nullptr, 10));
      continue;
    }
    run_to_end(line);
  }
  return 1;
}
