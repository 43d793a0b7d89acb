#include "base/process.h"

#include <atomic>
#include <format>

#include "base/bytes.h"
#include "base/error.h"
#include "base/handles.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

std::atomic<bool> machineMode = false;

}  // namespace

bool machine_mode() { return machineMode; }

void enter_machine_mode() { machineMode = true; }

bool is_expected_input_desktop() {
  const DesktopHandle desktop(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  std::array<wchar_t, 128> name{};
  return desktop &&
         GetUserObjectInformationW(desktop.get(), UOI_NAME, name.data(), sizeof name, nullptr) &&
         equal_ignoring_case(name.data(), machine_mode() ? L"Winlogon" : L"Default");
}

std::uint32_t windows_build_number() {
  const auto getVersion =
      find_function<LONG WINAPI(OSVERSIONINFOW*)>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW version{.dwOSVersionInfoSize = sizeof version};
  return getVersion && getVersion(&version) == 0 ? version.dwBuildNumber : 0;
}

FileVersion file_version_of(const Path& file) {
  constexpr DWORD kMaxBlockBytes = 1'048'576;
  constexpr const char* kUnavailable = "Installed version is unavailable";
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  require(size != 0 && size <= kMaxBlockBytes, kUnavailable);
  Bytes block(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoSize = 0;
  require(GetFileVersionInfoW(file.c_str(), 0, size, block.data()) &&
              VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) &&
              infoSize >= sizeof *info && info->dwSignature == static_cast<DWORD>(VS_FFI_SIGNATURE),
          kUnavailable);
  return {HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
          HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

FileVersion executable_version() {
  FileVersion version{};
  ignore_failure([&] { version = file_version_of(executable_path()); });
  return version;
}

std::string executable_version_text() {
  const FileVersion version = executable_version();
  if (version == FileVersion{}) return {};
  return std::format("{}.{}.{}.{}", version[0], version[1], version[2], version[3]);
}

}  // namespace pelmar
