#include "setup/update_helper.h"

#include <algorithm>
#include <optional>

#include "base/deployment.h"
#include "base/error.h"
#include "base/handles.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "setup/updater.h"
#include "update/update_manifest.h"

namespace pelmar {
namespace {

constexpr std::size_t kStagedIdLength = 36;
constexpr DWORD kReadyWaitMs = 8'000;
constexpr DWORD kTerminateWaitMs = 5'000;
constexpr DWORD kApplicationExitWaitMs = 60'000;
constexpr DWORD kInstallerWaitMs = 900'000;
constexpr DWORD kImagePathCapacity = 32'768;
constexpr DWORD kInstallLocationBytes = 32'768 * sizeof(wchar_t);
constexpr std::size_t kReadPieceBytes = 1'048'576;
constexpr DWORD kHelperFailure = 1;

Handle open_verified_file(const Path& path) {
  // Shared for reading only: nobody may rewrite, move or delete it while it is checked and run.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  require(static_cast<bool>(file), "Update file is unavailable");
  return file;
}

Handle open_plain_directory(const Path& path) {
  Handle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  require(static_cast<bool>(folder), "Update file is unavailable");
  require_plain_directory(folder.get());
  return folder;
}

bool same_file(const Path& left, const Path& right) {
  const auto identity = [](const Path& path) -> std::optional<BY_HANDLE_FILE_INFORMATION> {
    const Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return information;
  };
  const auto a = identity(left);
  const auto b = identity(right);
  return a && b && a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
         a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}

std::wstring quoted(const Path& path) { return L"\"" + path.wstring() + L"\""; }

// Starts a program with the window shown as asked. Null on failure.
Handle start_process(const Path& program, std::wstring commandLine, DWORD flags, WORD show) {
  STARTUPINFOW startup{.cb = sizeof startup};
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &startup, &process)) {
    return {};
  }
  CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

bool installer_succeeded(const Path& installer, const Path& installFolder,
                         const UpdateVersion& expected) {
  const Handle process =
      start_process(installer,
                    quoted(installer) + L" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /DIR=" +
                        quoted(installFolder),
                    CREATE_NO_WINDOW, SW_HIDE);
  if (!process) return false;
  if (WaitForSingleObject(process.get(), kInstallerWaitMs) != WAIT_OBJECT_0) return false;
  DWORD exitCode = kHelperFailure;
  if (!GetExitCodeProcess(process.get(), &exitCode) || exitCode != 0) return false;
  try {
    return update_version_of(installFolder / L"PelmarWindows.exe") == expected;
  } catch (const std::exception&) {
    return false;
  }
}

void relaunch(const Path& program, bool resume) {
  start_process(program, quoted(program) + (resume ? L" --resume-sharing" : L""), 0, SW_SHOWNORMAL);
}

}  // namespace

bool is_staged_update_id(std::string_view id) {
  if (id.size() != kStagedIdLength) return false;
  for (std::size_t index = 0; index < id.size(); ++index) {
    const char c = id[index];
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::wstring update_event_name(std::string_view stagedId) {
  return L"Local\\PelmarUpdate-" + utf8_to_wide(stagedId);
}

void require_plain_directory(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  require(GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
              (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT),
          "Update directory is invalid");
}

Bytes read_update_file(HANDLE file, std::uint64_t maximum) {
  LARGE_INTEGER size{};
  require(GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
              static_cast<std::uint64_t>(size.QuadPart) <= maximum,
          "Update file size is invalid");
  FILE_ATTRIBUTE_TAG_INFO tag{};
  require(GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
              !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT),
          "Update file is invalid");
  Bytes bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size() - done, kReadPieceBytes));
    DWORD read = 0;
    require(ReadFile(file, bytes.data() + done, piece, &read, nullptr) && read != 0,
            "Update file cannot be read");
    done += read;
  }
  return bytes;
}

Path installed_app_location(const Path& imagePath) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                           deployment_settings().installerAppId + L"_is1";
  RegistryRead<std::wstring> location =
      Registry(HKEY_LOCAL_MACHINE, key).readString(L"InstallLocation", kInstallLocationBytes);
  if (!location.ok()) {
    location =
        Registry(HKEY_CURRENT_USER, key).readString(L"InstallLocation", kInstallLocationBytes);
  }
  require(!deployment_settings().installerAppId.empty() && location.ok() && !location.value.empty(),
          "Installed update location is unavailable");
  const Path folder = location.value;
  require(folder.is_absolute() && same_file(folder / L"PelmarWindows.exe", imagePath),
          "Running app differs from the installed app");
  return folder;
}

bool launch_update_helper(const std::string& stagedId, bool resume) {
  try {
    if (!is_staged_update_id(stagedId)) return false;
    const Path staged = update_folder() / utf8_to_wide(stagedId);
    const Path helper = staged / (L"helper-" + utf8_to_wide(new_session_id()) + L".exe");
    if (!CopyFileW(current_executable_path().c_str(), helper.c_str(), TRUE)) return false;

    SetLastError(ERROR_SUCCESS);
    const Handle ready(CreateEventW(nullptr, TRUE, FALSE, update_event_name(stagedId).c_str()));
    // An existing event means that a helper for this update is under way already.
    if (!ready || GetLastError() == ERROR_ALREADY_EXISTS) return false;

    const std::wstring commandLine =
        quoted(helper) + L" --update-helper " + utf8_to_wide(stagedId) + L" " +
        std::to_wstring(GetCurrentProcessId()) + (resume ? L" 1" : L" 0");
    const Handle process = start_process(helper, commandLine, CREATE_NO_WINDOW, SW_HIDE);
    if (!process) return false;
    if (WaitForSingleObject(ready.get(), kReadyWaitMs) == WAIT_OBJECT_0) return true;
    TerminateProcess(process.get(), kHelperFailure);
    WaitForSingleObject(process.get(), kTerminateWaitMs);
    return false;
  } catch (...) {
    return false;
  }
}

int run_update_helper(const std::string& stagedId, std::uint32_t processId, bool resume,
                      const UpdateContext& context) {
  constexpr int kInstalled = 0;
  constexpr int kFailed = 1;
  if (!is_staged_update_id(stagedId) || processId == 0) return kFailed;
  try {
    const Handle application(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    require(static_cast<bool>(application), "Update file is unavailable");
    std::wstring image(kImagePathCapacity, L'\0');
    DWORD length = kImagePathCapacity;
    if (!QueryFullProcessImageNameW(application.get(), 0, image.data(), &length)) return kFailed;
    image.resize(length);
    const Path imagePath = image;
    if (CompareStringOrdinal(imagePath.filename().c_str(), -1, L"PelmarWindows.exe", -1, TRUE) !=
        CSTR_EQUAL) {
      return kFailed;
    }

    const Path installFolder = context.installLocation.empty() ? installed_app_location(imagePath)
                                                               : context.installLocation;
    const Path updates = context.updateFolder.empty() ? update_folder() : context.updateFolder;
    const Path staged = updates / utf8_to_wide(stagedId);
    // These handles stay open to the end, so that nothing checked here can be swapped.
    const Handle updatesHandle = open_plain_directory(updates);
    const Handle stagedHandle = open_plain_directory(staged);

    const Handle offerFile = open_verified_file(staged / L"offer.json");
    const Bytes document = read_update_file(offerFile.get(), kUpdateDocumentMaxBytes);
    const UpdateManifest manifest = verify_update_envelope(text_of(document), context.publicKey);
    if (!(manifest.version > update_version_of(imagePath))) return kFailed;

    const Path installer = staged / L"Setup.exe";
    const Handle installerFile = open_verified_file(installer);
    verify_update_installer(manifest, read_update_file(installerFile.get(), manifest.size));
    if (update_version_of(installer) != manifest.version) return kFailed;

    const Handle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, update_event_name(stagedId).c_str()));
    if (!ready || !SetEvent(ready.get())) return kFailed;
    if (WaitForSingleObject(application.get(), kApplicationExitWaitMs) != WAIT_OBJECT_0) {
      return kFailed;
    }

    const bool installed = installer_succeeded(installer, installFolder, manifest.version);
    if (context.relaunch) {
      relaunch(installed ? installFolder / L"PelmarWindows.exe" : imagePath, resume);
      if (!installed) {
        MessageBoxW(
            nullptr,
            localize(
                L"업데이트를 설치하지 못했어요. 펠마르을 다시 실행하고 업데이트를 확인해 주세요."),
            localize(L"Pelmar 업데이트"), MB_ICONERROR);
      }
    }
    return installed ? kInstalled : kFailed;
  } catch (...) {
    return kFailed;
  }
}

}  // namespace pelmar
