// Does one thing with the base library in a process of its own.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/crash_handler.h"
#include "base/preferences.h"
#include "base/process.h"
#include "base/trace.h"
#include "base/unicode.h"
#include "i18n/localize.h"

using namespace pelmar;

[[gnu::noinline]] int crash_at_depth(int depth) {
  volatile int* volatile nowhere = nullptr;
  // The volatile keeps the recursion from becoming a loop.
  const volatile int result = depth == 0 ? *nowhere : crash_at_depth(depth - 1);
  return result;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "text") {
    std::puts(wide_to_utf8(localize(L"시스템 언어 따르기")).c_str());
  } else if (command == "trace" && argc == 4) {
    trace_event(static_cast<ConnectionEvent>(std::stoi(argv[2])), std::stoi(argv[3]));
  } else if (command == "machine-preferences") {
    enter_machine_mode();
    const HostPreferences fixed{.startSharing = true, .keepAwake = true, .allowControl = true};
    return read_host_preferences() == fixed && !read_lock_password_enrollment() ? 0 : 1;
  } else if (command == "hold" && argc == 3) {
    // Holds so many MiB of the heap in small blocks, written to, as a leak would, until ended.
    for (int kib = 0; kib < std::stoi(argv[2]) * 1024; kib += 4) {
      auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 4096));
      for (int at = 0; at < 4096; at += 512) block[at] = 1;
    }
    Sleep(INFINITE);
  } else if (command == "crash" && argc == 3) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    install_crash_handler();
    return crash_at_depth(std::stoi(argv[2]));
  } else {
    return 2;
  }
}
