#include "control/control_update.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

#include "base/deployment.h"
#include "base/error.h"
#include "base/file.h"
#include "base/handles.h"
#include "control/control_state.h"
#include "control/relaunch.h"
#include "update/update_download.h"

namespace pelmar::control_update {
namespace {

constexpr DWORD kFirstWaitMs = 180'000;
constexpr DWORD kDeferredWaitMs = 1'800'000;
constexpr DWORD kRegularWaitMs = 21'600'000;
constexpr DWORD kInstallerPatienceMs = 900'000;
constexpr DWORD kVersionValueBytes = 128;
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::wstring widen(std::string_view text) {
  std::wstring wide;
  for (const char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

std::wstring version_text(const UpdateVersion& version) {
  return widen(format_update_version(version));
}

std::optional<std::uint32_t> parse_count(const std::wstring& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Environment service_environment(const Hooks& hooks) {
  return {
      .fetch = [](const std::string& path,
                  std::size_t maxBytes) { return fetch_update_resource(path, maxBytes); },
      .publicKey = decode_update_key(),
      .installedVersion = installed_update_version,
      .writeValue = write_control_value,
      .readValue = [](const wchar_t* name) { return control::read_control_value(name); },
      .beforeInstall = hooks.beforeInstall ? hooks.beforeInstall : [] { return true; },
      .installArguments = kInstallArguments,
  };
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

std::uint32_t count_attempt(const Environment& environment, const std::wstring& version) {
  std::uint32_t count = 1;
  if (environment.readValue(L"FailedVersion") == version) {
    const std::optional<std::uint32_t> earlier = parse_count(environment.readValue(L"FailedCount"));
    count = earlier && *earlier < 0xFFFFFFFFu ? *earlier + 1 : 1;
  }
  environment.writeValue(L"FailedVersion", version);
  environment.writeValue(L"FailedCount", std::to_wstring(count));
  if (count > 2) environment.writeValue(L"CheckedVersion", version);
  return count;
}

std::wstring run_update_check(const Environment& environment, const std::wstring& folder,
                              HANDLE stop) {
  const std::wstring updates = folder + L"\\Updates";
  const std::wstring installer = updates + L"\\PelmarWindows-Setup.exe";
  DeleteFileW(installer.c_str());

  const Bytes document = environment.fetch(std::string(kUpdateFeedPath), kUpdateDocumentMaxBytes);
  const UpdateManifest manifest = verify_update_envelope(
      std::string_view(reinterpret_cast<const char*>(document.data()), document.size()),
      environment.publicKey);
  const UpdateVersion installed = environment.installedVersion();
  if (!(manifest.version > installed)) return L"current " + version_text(installed);

  const Bytes bytes = environment.fetch(manifest.path, static_cast<std::size_t>(manifest.size));
  verify_update_installer(manifest, bytes);

  if (!CreateDirectoryW(updates.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return L"folder unavailable";
  {
    const Handle file(CreateFileW(installer.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw std::runtime_error("Update file is unavailable");
    require(ignore_failure([&] { write_all(file, bytes); }), "Update could not be staged");
  }
  // Held open until the pass ends, so the file can be neither rewritten nor deleted meanwhile.
  const Handle staged(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!staged) throw std::runtime_error("Update file is unavailable");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(staged.get(), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) != manifest.size) {
    throw std::runtime_error("Staged update has the wrong size");
  }
  Bytes written;
  require(ignore_failure([&] { written = read_all(staged, manifest.size); }) &&
              written.size() == manifest.size,
          "Staged update could not be read");
  verify_update_installer(manifest, written);

  const std::wstring version = version_text(manifest.version);
  if (!environment.beforeInstall()) return L"deferred " + version;
  count_attempt(environment, version);

  std::wstring commandLine = L'"' + installer + L"\" " + environment.installArguments +
                             L" /LOG=\"" + updates + L"\\update.log\"";
  STARTUPINFOW startup{.cb = sizeof startup};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(installer.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, updates.c_str(), &startup, &process)) {
    return L"launch failed " + std::to_wstring(GetLastError());
  }
  CloseHandle(process.hThread);
  const Handle installerProcess(process.hProcess);
  const HANDLE watched[] = {installerProcess.get(), stop};
  const DWORD waited = WaitForMultipleObjects(2, watched, FALSE, kInstallerPatienceMs);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(installerProcess.get(), &code) != FALSE;
  if (waited != WAIT_OBJECT_0) return L"started " + version;
  // An installer whose result cannot be read has not been seen to succeed.
  if (!known) throw std::runtime_error("Installer result is unavailable");
  if (code == 0) {
    environment.writeValue(L"FailedVersion", L"");
    environment.writeValue(L"FailedCount", L"0");
  }
  return L"applied " + version + L" exit " + std::to_wstring(code);
}

std::wstring failure_status() {
  try {
    throw;
  } catch (const WindowsUpdateUnavailable&) {
    return L"feed unavailable";
  } catch (const std::exception& error) {
    return L"failed " + widen(error.what());
  } catch (...) {
    return L"failed";
  }
}

DWORD next_wait_ms(const std::wstring& status) {
  return status.starts_with(L"deferred") ? kDeferredWaitMs : kRegularWaitMs;
}

void update_worker(std::wstring folder, HANDLE stop, HANDLE wake, Hooks hooks) {
  DWORD wait = kFirstWaitMs;
  for (;;) {
    const HANDLE watched[] = {stop, wake};
    if (WaitForMultipleObjects(2, watched, FALSE, wait) == WAIT_OBJECT_0) return;
    std::wstring status;
    try {
      status = run_update_check(service_environment(hooks), folder, stop);
    } catch (...) {
      status = failure_status();
    }
    if (signalled(stop)) return;
    if (hooks.afterCheck) hooks.afterCheck();
    write_control_value(L"LastCheck", status);
    wait = next_wait_ms(status);
  }
}

std::optional<UpdateVersion> read_version_value(const wchar_t* key, const wchar_t* name) {
  wchar_t text[kVersionValueBytes / sizeof(wchar_t)] = {};
  DWORD bytes = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                   text, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string narrow;
  for (const wchar_t* c = text; *c; ++c) {
    if (*c >= 128) return std::nullopt;
    narrow += static_cast<char>(*c);
  }
  if (narrow.empty()) return std::nullopt;
  try {
    return parse_update_version(narrow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UpdateVersion installed_update_version() {
  UpdateVersion result;
  const std::wstring uninstall = kUninstallKey + deployment_settings().installerAppId + L"_is1";
  if (const auto version = read_version_value(uninstall.c_str(), L"DisplayVersion");
      version && *version > result) {
    result = *version;
  }
  if (const auto version = read_version_value(control::kControlKey, L"CheckedVersion");
      version && *version > result) {
    result = *version;
  }
  return result;
}

void write_control_value(const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, control::kControlKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WOW64_64KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace pelmar::control_update
