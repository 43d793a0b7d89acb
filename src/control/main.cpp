#include <windows.h>

#include <cwchar>
#include <string_view>

#include "control/control_state.h"
#include "control/desktop_agent.h"
#include "control/service.h"

namespace {

constexpr int kRefused = 2;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace pelmar::control;
  if (argc == 2 && std::wstring_view(argv[1]) == L"--service") {
    wchar_t name[] = L"PelmarControl";
    const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
  }
  if (argc == 3 && std::wstring_view(argv[1]) == L"--agent") {
    wchar_t* end = nullptr;
    errno = 0;
    const long session = std::wcstol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != L'\0' || !runs_as_local_system()) return kRefused;
    return desktop_agent_main(session);
  }
  return kRefused;
}
