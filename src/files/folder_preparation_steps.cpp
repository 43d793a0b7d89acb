#include "files/folder_preparation_steps.h"

#include "base/handles.h"
#include "files/shared_root.h"

namespace pelmar {
namespace {

bool is_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// "C:\" of "C:\Windows".
std::wstring drive_root_of(const std::wstring& path) {
  std::size_t end = path.size() >= 2 && path[1] == L':' ? 2 : 0;
  while (end < path.size() && is_separator(path[end])) ++end;
  return path.substr(0, end);
}

}  // namespace

std::wstring known_folder_path(const KNOWNFOLDERID& folder, SetupStage stage) {
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(initialised) && initialised != RPC_E_CHANGED_MODE) {
    throw SetupError({stage, SetupReason::system, static_cast<std::uint32_t>(initialised)},
                     "Folder lookup could not initialize.");
  }
  wchar_t* found = nullptr;
  const HRESULT result = SHGetKnownFolderPath(folder, KF_FLAG_DONT_VERIFY, nullptr, &found);
  std::wstring path = found ? found : L"";
  CoTaskMemFree(found);
  if (SUCCEEDED(initialised)) CoUninitialize();
  if (FAILED(result)) {
    throw SetupError({stage, SetupReason::system, static_cast<std::uint32_t>(result)},
                     "Folder lookup failed.");
  }
  if (path.empty())
    throw SetupError({stage, SetupReason::invalidFolder}, "Folder lookup returned no path.");
  return path;
}

void check_shared_root(const std::wstring& folder) { open_shared_root(folder); }

FilePreparationResult prepare_receive_folder(const PreferencesSnapshot& settings) {
  FilePreparationResult result{.preferences = settings};
  if (!settings.allowFileWrite) {
    result.state = PreparationState::off;
    return result;
  }
  try {
    std::wstring folder = settings.effectiveReceiveFolder();
    if (settings.receiveFolderPending)
      folder = real_folder_path(known_folder_path(FOLDERID_Downloads, SetupStage::downloads));
    if (folder.empty())
      throw SetupError({SetupStage::downloads, SetupReason::invalidFolder}, "No receiving folder.");
    open_shared_root(folder);
    // Write-data access to a folder is the right to create files in it; nothing is created.
    const Handle probe(
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!probe) {
      throw SetupError({SetupStage::receiveWrite, SetupReason::system, GetLastError()},
                       "Receiving folder is not writable.");
    }
    result.state = PreparationState::ready;
    result.folder = folder;
  } catch (...) {
    result.state = PreparationState::failed;
    result.failure = setup_failure_of_current_exception(SetupStage::receiveWrite);
  }
  return result;
}

FilePreparationResult prepare_shared_folders(const PreferencesSnapshot& settings) {
  FilePreparationResult result{.preferences = settings};
  if (!settings.allowFileRead) {
    result.state = PreparationState::off;
    return result;
  }
  try {
    std::vector<std::wstring> locations;
    if (settings.sharedFolderPending) {
      result.folder = drive_root_of(known_folder_path(FOLDERID_Windows, SetupStage::sharedFolder));
      locations.push_back(result.folder);
    } else {
      locations = settings.sharedLocations();
    }
    if (locations.empty())
      throw SetupError({SetupStage::sharedFolder, SetupReason::invalidFolder}, "No shared folder.");
    for (const std::wstring& location : locations) open_shared_root(location);
    result.state = PreparationState::ready;
  } catch (...) {
    result.state = PreparationState::failed;
    result.failure = setup_failure_of_current_exception(SetupStage::sharedFolder);
  }
  return result;
}

}  // namespace pelmar
