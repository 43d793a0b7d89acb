#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/handles.h"
#include "shell/entry/roles.h"

namespace {

std::vector<std::wstring> arguments() {
  int count = 0;
  const pelmar::LocalMemory<wchar_t**> words(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!words || count < 1) return {};
  return {words.get() + 1, words.get() + count};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t* commandLine, int showCommand) {
  return pelmar::run_role(pelmar::role::choose(commandLine, arguments()),
                          pelmar::installed_features(), showCommand);
}
