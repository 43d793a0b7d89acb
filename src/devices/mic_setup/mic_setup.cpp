#include "devices/mic_setup/mic_setup.h"

#include <windows.h>

#include <thread>

#include "audio/cable_endpoints.h"
#include "base/com.h"
#include "base/handles.h"

namespace pelmar {
namespace {

constexpr DWORD kPathCapacity = 32'768;
constexpr int kEndpointChecks = 20;
constexpr auto kEndpointCheckPause = std::chrono::milliseconds(250);
constexpr int kProgramPathUnreadable = 1;
constexpr int kInstallerDidNotStart = 1;
constexpr int kNoCom = 2;

std::wstring own_path() {
  std::wstring path(kPathCapacity, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kPathCapacity);
  // A full buffer may hold a cut-off path.
  if (length == 0 || length >= kPathCapacity) return {};
  path.resize(length);
  return path;
}

bool cable_is_complete(IMMDeviceEnumerator* enumerator) {
  return find_cable_endpoint(enumerator, eRender) && find_cable_endpoint(enumerator, eCapture);
}

// Runs the installer to its end. Empty when it could not be started.
std::optional<DWORD> run_installer(const MicSetupPaths& paths) {
  std::wstring command = L"\"" + paths.installer + L"\" -i -h";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(paths.installer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      paths.cableFolder.c_str(), &startup, &started)) {
    return std::nullopt;
  }
  CloseHandle(started.hThread);
  const Handle process(started.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

}  // namespace

MicSetupPaths mic_setup_paths(const std::wstring& program) {
  std::size_t end = program.find_last_of(L"\\/");
  if (end == std::wstring::npos) return {};
  while (end > 0 && (program[end - 1] == L'\\' || program[end - 1] == L'/')) --end;
  const std::wstring cable = program.substr(0, end) + L"\\cable";
  return {cable, cable + L"\\VBCABLE_Setup_x64.exe"};
}

int mic_setup_main() {
  const std::wstring program = own_path();
  if (program.empty()) return kProgramPathUnreadable;
  const MicSetupPaths paths = mic_setup_paths(program);
  if (paths.installer.empty()) return kProgramPathUnreadable;

  const ComApartment apartment;
  if (FAILED(apartment.result())) return kNoCom;

  int exitCode = kInstallerDidNotStart;
  ComPtr<IMMDeviceEnumerator> enumerator;
  CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator));
  if (enumerator && find_cable_endpoint(enumerator.Get(), eCapture)) return 0;

  // The installer makes the cable the default for every role; these put back what the user had.
  DefaultEndpointGuard capture = snapshot_default_endpoints(enumerator, eCapture);
  DefaultEndpointGuard render = snapshot_default_endpoints(enumerator, eRender);
  if (const std::optional<DWORD> code = run_installer(paths)) {
    exitCode = static_cast<int>(*code);
    for (int check = 0; enumerator && check < kEndpointChecks; ++check) {
      if (cable_is_complete(enumerator.Get())) break;
      std::this_thread::sleep_for(kEndpointCheckPause);
    }
    render.restore(true);
    capture.restore(true);
  }
  if (enumerator && find_cable_endpoint(enumerator.Get(), eRender)) {
    const ComPtr<IMMDevice> output = find_cable_endpoint(enumerator.Get(), eCapture);
    label_virtual_microphone(enumerator.Get(), output.Get());
  }
  return exitCode;
}

}  // namespace pelmar
