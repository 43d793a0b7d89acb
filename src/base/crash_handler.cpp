#include "base/crash_handler.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "base/handles.h"
#include "base/paths.h"

// The filter runs in a broken process, so it uses fixed buffers and none of the program's locks.
namespace pelmar {
namespace {

constexpr int kMaxFrames = 40;
constexpr int kLineBytes = 1024;
constexpr ULONG kMaxSymbolLength = 2000;

std::array<wchar_t, 32'768> crashFilePath;

// A line that does not fit is cut, and keeps its line ending.
template <typename... Arguments>
void write_line(HANDLE file, const char* format, Arguments... arguments) {
  constexpr int kMaxText = kLineBytes - 2;
  std::array<char, kLineBytes> line{};
  int length =
      std::clamp(std::snprintf(line.data(), kMaxText + 1, format, arguments...), 0, kMaxText);
  line[length++] = '\r';
  line[length++] = '\n';
  DWORD written = 0;
  WriteFile(file, line.data(), length, &written, nullptr);
}

void write_frame(HANDLE file, DWORD64 address, bool haveSymbols) {
  constexpr DWORD kByAddress =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  HMODULE module = nullptr;
  std::array<char, MAX_PATH> path{};
  const char* name = "unknown";
  if (GetModuleHandleExA(kByAddress, reinterpret_cast<const char*>(address), &module) &&
      GetModuleFileNameA(module, path.data(), MAX_PATH)) {
    // Without a separator the search gives npos, and one more is the start.
    name = path.data() + (std::string_view(path.data()).rfind('\\') + 1);
  }
  const DWORD64 offset = address - reinterpret_cast<DWORD64>(module);

  SYMBOL_INFO_PACKAGE symbol{};
  symbol.si.SizeOfStruct = sizeof symbol.si;
  symbol.si.MaxNameLen = kMaxSymbolLength;
  DWORD64 displacement = 0;
  if (haveSymbols && SymFromAddr(GetCurrentProcess(), address, &displacement, &symbol.si)) {
    write_line(file, "%s+0x%llX (%s+0x%llX)", name, offset, symbol.si.Name, displacement);
  } else {
    write_line(file, "%s+0x%llX", name, offset);
  }
}

void write_stack(HANDLE file, CONTEXT context) {
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
  const bool haveSymbols = SymInitialize(GetCurrentProcess(), nullptr, TRUE);

  STACKFRAME64 frame{};
  frame.AddrPC = {.Offset = context.Rip, .Mode = AddrModeFlat};
  frame.AddrFrame = {.Offset = context.Rbp, .Mode = AddrModeFlat};
  frame.AddrStack = {.Offset = context.Rsp, .Mode = AddrModeFlat};
  for (int count = 0; count < kMaxFrames; ++count) {
    write_frame(file, frame.AddrPC.Offset, haveSymbols);
    if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame,
                     &context, nullptr, SymFunctionTableAccess64, SymGetModuleBase64, nullptr) ||
        frame.AddrPC.Offset == 0) {
      break;
    }
  }
}

LONG WINAPI record_crash(EXCEPTION_POINTERS* exception) {
  const Handle file(CreateFileW(crashFilePath.data(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) {
    write_line(file.get(), "exception=0x%08lX", exception->ExceptionRecord->ExceptionCode);
    write_stack(file.get(), *exception->ContextRecord);
    FlushFileBuffers(file.get());
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_crash_handler() noexcept {
  ignore_failure([] {
    const Path folder = app_data_folder();
    const std::wstring path = (folder / L"crash-stack.txt").native();
    if (folder.empty() || path.size() >= crashFilePath.size()) return;
    std::filesystem::create_directories(folder);
    std::ranges::copy(path, crashFilePath.begin());
    SetUnhandledExceptionFilter(record_crash);
  });
}

}  // namespace pelmar
