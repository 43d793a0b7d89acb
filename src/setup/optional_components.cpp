#include "setup/optional_components.h"

#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>

#include <filesystem>
#include <vector>

#include "base/crypto.h"
#include "base/deployment.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/registry.h"
#include "base/unicode.h"
#include "files/shared_root.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kVigemSuccess = 0x2000'0000;
constexpr DWORD kUnreadableExitCode = ERROR_GEN_FAILURE;
constexpr DWORD kReadBlockBytes = 65'536;
constexpr const wchar_t* kGamepadInstaller = L"ViGEmBus_1.22.0_x64_x86_arm64.exe";
constexpr const wchar_t* kInputInstaller = L"PelmarInput-Setup.exe";

Path program_folder() {
  wchar_t path[32'768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32'768);
  if (length == 0 || length >= 32'767) return {};
  return Path(std::wstring(path, length)).parent_path();
}

Path components_folder() {
  const Path folder = program_folder();
  return folder.empty() ? Path() : folder / L"components";
}

// Opened for reading with others allowed to read only, so it cannot change until it is closed.
Handle open_plain_installer(const Path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return {};
  BY_HANDLE_FILE_INFORMATION information{};
  const bool plain =
      GetFileType(file.get()) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file.get(), &information) && information.nNumberOfLinks == 1 &&
      !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  return plain ? std::move(file) : Handle();
}

std::uint64_t size_of(const Handle& file) {
  LARGE_INTEGER size{};
  require(GetFileSizeEx(file.get(), &size), "Installer size is unavailable");
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::string digest_of(const Handle& file) {
  Bytes contents;
  std::vector<std::uint8_t> block(kReadBlockBytes);
  for (;;) {
    DWORD read = 0;
    require(ReadFile(file.get(), block.data(), kReadBlockBytes, &read, nullptr),
            "Installer cannot be read");
    if (read == 0) break;
    contents.insert(contents.end(), block.begin(), block.begin() + read);
  }
  return sha256_hex(contents);
}

bool signature_trusted(const Path& path, const Handle& file) {
  WINTRUST_FILE_INFO fileInfo{
      .cbStruct = sizeof fileInfo, .pcwszFilePath = path.c_str(), .hFile = file.get()};
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return result == 0;
}

// Starts a program through the shell; the handle is empty on failure, with the reason kept.
Handle shell_start(const wchar_t* verb, const Path& program, const std::wstring& parameters,
                   HWND owner, int show, DWORD& error) {
  SHELLEXECUTEINFOW execute{.cbSize = sizeof execute};
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  execute.hwnd = owner;
  execute.lpVerb = verb;
  execute.lpFile = program.c_str();
  execute.lpParameters = parameters.c_str();
  execute.nShow = show;
  if (!ShellExecuteExW(&execute) || !execute.hProcess) {
    error = GetLastError();
    return {};
  }
  error = ERROR_SUCCESS;
  return Handle(execute.hProcess);
}

[[noreturn]] void gamepad_check_failed() {
  throw std::runtime_error(localize_utf8(
      "게임패드 구성 요소를 확인하지 못했어요. 펠마르 설치파일로 복구한 뒤 다시 시도해 주세요."));
}

}  // namespace

bool gamepad_bus_available() {
  const Path folder = program_folder();
  if (folder.empty()) return false;
  // Never by name alone: the process may run elevated, and the search path is the user's.
  const Library client(
      LoadLibraryExW((folder / L"ViGEmClient.dll").c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  using Allocate = void*();
  using Release = void(void*);
  using Connect = std::uint32_t(void*);
  auto* allocate = find_function<Allocate>(client.get(), "vigem_alloc");
  auto* release = find_function<Release>(client.get(), "vigem_free");
  auto* connect = find_function<Connect>(client.get(), "vigem_connect");
  auto* disconnect = find_function<Release>(client.get(), "vigem_disconnect");
  if (!allocate || !release || !connect || !disconnect) return false;
  void* bus = allocate();
  if (!bus) return false;
  const bool answers = connect(bus) == kVigemSuccess;
  if (answers) disconnect(bus);
  release(bus);
  return answers;
}

bool control_service_installed() {
  RegistryKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\PelmarControl", 0,
                       KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS;
}

bool component_operation_running(const Handle& process) {
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

DWORD take_exit_code(Handle& process) {
  DWORD code = kUnreadableExitCode;
  if (!process || !GetExitCodeProcess(process.get(), &code)) code = kUnreadableExitCode;
  process.reset();
  return code;
}

std::wstring run_gamepad_component_setup(Handle& process, HWND owner, bool quiet) {
  const DeploymentSettings& settings = deployment_settings();
  return run_gamepad_component_setup(
      process, owner, quiet, {settings.gamepadInstallerBytes, settings.gamepadInstallerSha256});
}

std::wstring run_gamepad_component_setup(Handle& process, HWND owner, bool quiet,
                                         const GamepadInstallerIdentity& expected) {
  if (component_operation_running(process))
    return localize(L"게임패드 구성 요소 창이 이미 열려 있어요.");
  if (process) take_exit_code(process);
  Handle started;
  DWORD error = ERROR_SUCCESS;
  try {
    const Path folder = components_folder();
    require(!folder.empty(), "Components folder is unavailable");
    // Only on a local fixed disk and through no link; every folder from the drive's root down
    // stays open until the installer has started, so none can be moved or replaced meanwhile.
    const SharedRoot root = open_shared_root(folder.wstring());
    const Path installer = folder / kGamepadInstaller;
    const Handle file = open_plain_installer(installer);
    // Without a configured identity no installer can be trusted.
    require(file && expected.bytes != 0 && expected.sha256.size() == 64 &&
                size_of(file) == expected.bytes && digest_of(file) == expected.sha256,
            "Gamepad installer differs");
    LARGE_INTEGER start{};
    require(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN), "Installer cannot rewind");
    require(signature_trusted(installer, file), "Gamepad installer is not signed");
    // The file stays open, shared for reading only, until the installer has started.
    started = shell_start(L"runas", installer, quiet ? L"/qn /norestart" : L"/norestart", owner,
                          SW_SHOWNORMAL, error);
  } catch (const std::exception&) {
    gamepad_check_failed();
  }
  if (started) {
    process = std::move(started);
    return localize(
        L"열린 구성 요소 창에서 설치·복구·제거를 진행하세요. 완료 후 다음 연결부터 적용돼요.");
  }
  if (error == ERROR_CANCELLED) {
    return localize(L"구성 요소 설치를 취소했어요. 기존 설정은 유지돼요.");
  }
  gamepad_check_failed();
}

std::wstring run_display_component_setup(DisplayComponentProcess& script, HWND owner, bool remove) {
  if (component_operation_running(script.process))
    return localize(L"가상 화면 구성 요소 창이 이미 열려 있어요.");
  if (script.process) take_exit_code(script.process);
  const Path folder = program_folder();
  require(!folder.empty(), "Virtual display component path unavailable");
  const Path path = folder / L"components" / L"display" / L"install-display-component.ps1";
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) {
    const int code = error.value();
    const bool missing = code == 2 || code == 3 || code == 53 || code == 64 || code == 123 ||
                         code == 267 || error == std::errc::no_such_file_or_directory;
    if (!missing) throw std::filesystem::filesystem_error("status", path, error);
  }
  require(!error && std::filesystem::is_regular_file(status),
          "Virtual display component package missing");

  wchar_t system[32'768];
  const UINT length = GetSystemDirectoryW(system, 32'768);
  require(length != 0 && length < 32'767, "Windows installer path unavailable");
  const Path powershell =
      Path(std::wstring(system, length)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  const std::wstring parameters = L"-NoProfile -ExecutionPolicy Bypass -File \"" + path.wstring() +
                                  L"\" -Action " + (remove ? L"Remove" : L"Install");
  DWORD startError = ERROR_SUCCESS;
  Handle started = shell_start(L"open", powershell, parameters, owner, SW_HIDE, startError);
  if (!started) {
    if (startError == ERROR_CANCELLED) return localize(L"설치를 취소했어요.");
    throw std::runtime_error("Virtual display installer could not start");
  }
  script.process = std::move(started);
  script.remove = remove;
  return remove
             ? localize(L"가상 화면 구성 요소를 제거하고 있어요. 기존 모니터는 유지돼요.")
             : localize(L"가상 화면 구성 요소를 설치하고 있어요. Windows 승인 창을 확인해 주세요.");
}

Path input_component_installer_path() {
  const Path folder = components_folder();
  return folder.empty() ? Path() : folder / kInputInstaller;
}

InputSetupStart run_input_component_setup(Handle& process, HWND owner) {
  ignore_failure([] {
    const Registry settings(HKEY_CURRENT_USER, L"Software\\Pelmar");
    const std::uint32_t count = settings.readDword(L"ControlPromptCount").valueOr(0);
    (void)settings.writeDword(L"ControlPromptCount", count + 1);
  });
  const Path installer = input_component_installer_path();
  if (installer.empty()) return InputSetupStart::notStarted;
  const Handle file = open_plain_installer(installer);
  if (!file) return InputSetupStart::notStarted;
  DWORD error = ERROR_SUCCESS;
  Handle started =
      shell_start(L"runas", installer, L"/NORESTART /SP- /SILENT", owner, SW_SHOWNORMAL, error);
  if (!started) {
    return error == ERROR_CANCELLED ? InputSetupStart::cancelled : InputSetupStart::notStarted;
  }
  process = std::move(started);
  return InputSetupStart::started;
}

}  // namespace pelmar
