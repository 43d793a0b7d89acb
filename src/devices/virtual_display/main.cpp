// The service that owns the virtual display's software device. It runs only under the service
// control manager.
#include <windows.h>

#include <string_view>

#include "devices/virtual_display/display_service.h"

int wmain(int argc, wchar_t** argv) {
  constexpr int kWrongCommandLine = 2;
  if (argc != 2 || std::wstring_view(argv[1]) != L"--service") return kWrongCommandLine;
  return pelmar::run_virtual_display_dispatcher();
}
