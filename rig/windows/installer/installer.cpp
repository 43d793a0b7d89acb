// Stands in for the product installer on a simulated PC. The rig appends what it installs:
// [PelmarWindows.exe bytes][exit code: u32][payload bytes: u64]["PELMARST"]. With the silent
// switches and /DIR="folder" it writes the payload as folder\PelmarWindows.exe and exits with the
// stored code; every start is logged in folder\installer-runs.log. Without /DIR it installs where
// its application id was installed before, as the real installer does; the rig's id is
// "PelmarRig".
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kMark[8] = {'P', 'E', 'L', 'M', 'A', 'R', 'S', 'T'};
constexpr std::size_t kTrailerBytes = 4 + 8 + sizeof kMark;

std::vector<char> read_whole(const wchar_t* path) {
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  std::vector<char> bytes(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  const bool ok = bytes.empty() ||
                  (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                   read == bytes.size());
  CloseHandle(file);
  return ok ? bytes : std::vector<char>();
}

bool write_new(const std::wstring& path, const char* data, std::size_t size) {
  // The target may be a link into the build; deleting it first never writes through one.
  DeleteFileW(path.c_str());
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
                  written == size && FlushFileBuffers(file);
  CloseHandle(file);
  return ok;
}

void log_start(const std::wstring& folder, const std::wstring& commandLine) {
  const HANDLE file =
      CreateFileW((folder + L"\\installer-runs.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::wstring line = commandLine + L"\n";
  std::string utf8(WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, utf8.data(), static_cast<int>(utf8.size()),
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size() - 1), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain() {
  const std::wstring commandLine = GetCommandLineW();
  for (const wchar_t* flag : {L" /VERYSILENT", L" /SUPPRESSMSGBOXES", L" /NORESTART", L" /SP-"}) {
    if (commandLine.find(flag) == std::wstring::npos) return 20;
  }
  const std::size_t dir = commandLine.find(L" /DIR=\"");
  std::wstring folder;
  if (dir == std::wstring::npos) {
    wchar_t earlier[MAX_PATH] = {};
    DWORD bytes = sizeof earlier;
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PelmarRig_is1",
                     L"InstallLocation", RRF_RT_REG_SZ, nullptr, earlier,
                     &bytes) != ERROR_SUCCESS) {
      return 21;
    }
    folder = earlier;
  } else {
    const std::size_t start = dir + 7;
    const std::size_t end = commandLine.find(L'"', start);
    if (end == std::wstring::npos) return 21;
    folder = commandLine.substr(start, end - start);
  }
  log_start(folder, commandLine);

  wchar_t self[MAX_PATH * 4];
  if (!GetModuleFileNameW(nullptr, self, MAX_PATH * 4)) return 22;
  const std::vector<char> image = read_whole(self);
  if (image.size() < kTrailerBytes ||
      std::memcmp(image.data() + image.size() - sizeof kMark, kMark, sizeof kMark) != 0) {
    return 23;
  }
  std::uint32_t exitCode = 0;
  std::uint64_t payloadBytes = 0;
  std::memcpy(&exitCode, image.data() + image.size() - kTrailerBytes, 4);
  std::memcpy(&payloadBytes, image.data() + image.size() - kTrailerBytes + 4, 8);
  if (payloadBytes > image.size() - kTrailerBytes) return 24;
  if (exitCode != 0) return static_cast<int>(exitCode);
  const char* payload = image.data() + image.size() - kTrailerBytes - payloadBytes;
  return write_new(folder + L"\\PelmarWindows.exe", payload, payloadBytes) ? 0 : 25;
}
