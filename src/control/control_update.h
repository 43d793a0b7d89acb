#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "update/update_manifest.h"

// The service's update client: it fetches and checks the signed feed, stages the installer in the
// service's folder, asks the hosts to quit, runs the installer as LocalSystem and records the
// outcome under HKLM\SOFTWARE\Pelmar\Control.
namespace pelmar::control_update {

struct Environment {
  std::function<Bytes(const std::string& path, std::size_t maxBytes)> fetch;
  PublicKey publicKey{};
  std::function<UpdateVersion()> installedVersion;
  std::function<void(const wchar_t* name, const std::wstring& value)> writeValue;
  std::function<std::wstring(const wchar_t* name)> readValue;
  std::function<bool()> beforeInstall;
  std::wstring installArguments;
};

struct Hooks {
  std::function<bool()> beforeInstall = [] { return true; };
  std::function<void()> afterCheck = [] {};
};

constexpr const wchar_t* kInstallArguments = L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-";

// The body of the update thread; it ends when the stop event is set.
void update_worker(std::wstring folder, HANDLE stop, HANDLE wake, Hooks hooks);

// One pass; the status text that "LastCheck" records. Throws what the feed's checks throw.
std::wstring run_update_check(const Environment& environment, const std::wstring& folder,
                              HANDLE stop);

// What a pass that threw records instead.
std::wstring failure_status();

UpdateVersion installed_update_version();
std::optional<UpdateVersion> read_version_value(const wchar_t* key, const wchar_t* name);
void write_control_value(const wchar_t* name, const std::wstring& value);

// Counts an attempt at `version` in the registry values; the count.
std::uint32_t count_attempt(const Environment& environment, const std::wstring& version);

// The wait after a pass with this status.
DWORD next_wait_ms(const std::wstring& status);

}  // namespace pelmar::control_update
