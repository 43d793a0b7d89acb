#include "rig/windows/stand_in/steering.h"

#include <windows.h>

#include "base/handles.h"

namespace stand_in {
namespace {

using pelmar::Handle;

const std::string kFolder = R"(Z:\run\pc\steering\)";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Steering happens in the middle of the program's own calls, whose last error must survive it.
class KeepLastError {
 public:
  ~KeepLastError() { SetLastError(error_); }

 private:
  DWORD error_ = GetLastError();
};

Handle open(const std::string& name, DWORD access) {
  return Handle(CreateFileA((kFolder + name).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Json setting(const std::string& name, const Json& fallback) {
  const KeepLastError keep;
  const Handle file = open("settings\\" + name, GENERIC_READ);
  if (!file) return fallback;
  std::string text(GetFileSize(file.get(), nullptr), '\0');
  DWORD read = 0;
  ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
  return Json::parse(text);
}

void keep(const std::string& name, const Json& value) {
  const KeepLastError keep;
  // Written aside and moved in whole, so that no reader sees half of it.
  const std::string draft =
      kFolder + "settings\\." + name + "." + std::to_string(GetCurrentProcessId());
  const std::string text = value.dump();
  {
    const Handle file(CreateFileA(draft.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  MoveFileExA(draft.c_str(), (kFolder + "settings\\" + name).c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool take_fault(const std::string& name) {
  const KeepLastError keep;
  // A fault is a folder with a file for each failure to come. Only one thread can delete a file.
  const std::string folder = kFolder + "faults\\" + name + '\\';
  WIN32_FIND_DATAA entry;
  const pelmar::FindHandle search(FindFirstFileA((folder + "*").c_str(), &entry));
  for (bool found = bool(search); found; found = FindNextFileA(search.get(), &entry)) {
    if (entry.cFileName[0] != '.' && DeleteFileA((folder + entry.cFileName).c_str())) return true;
  }
  return false;
}

void report(const std::string& event, const Json& details) {
  const KeepLastError keep;
  Json record = details;
  record["event"] = event;
  record["pid"] = GetCurrentProcessId();
  const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  DWORD written = 0;
  WriteFile(open("events", FILE_APPEND_DATA).get(), line.data(), static_cast<DWORD>(line.size()),
            &written, nullptr);
}

void report_violation(const std::string& what) { report("violation", {{"what", what}}); }

}  // namespace stand_in
