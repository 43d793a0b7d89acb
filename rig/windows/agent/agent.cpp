// The scenario's hands inside a simulated PC; rig/pc/agent.py is the other end.
#include <windows.h>

#include <nlohmann/json.hpp>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/handles.h"
#include "rig/windows/agent/serve.h"

namespace {

using Json = nlohmann::json;
using pelmar::check;
using pelmar::check_status;

constexpr UINT kMessageTimeoutMs = 20'000;

std::wstring wide(const std::string& text) {
  std::wstring result(text.size(), L'\0');
  const int size = static_cast<int>(text.size());
  result.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), size));
  return result;
}

std::string narrow(const std::wstring& text) {
  std::string result(text.size() * 3, '\0');
  result.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    result.data(), static_cast<int>(result.size()), nullptr,
                                    nullptr));
  return result;
}

HKEY root_of(const Json& request) {
  return request.at("root") == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

Json read_key(const Json& request) {
  pelmar::RegistryKey key;
  if (RegOpenKeyExW(root_of(request), wide(request.at("path")).c_str(), 0, KEY_READ, key.put())) {
    return nullptr;
  }
  Json values = Json::object();
  std::vector<wchar_t> name(16'384);
  std::vector<BYTE> data(1 << 20);
  for (DWORD index = 0;; ++index) {
    auto length = static_cast<DWORD>(name.size());
    auto size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (RegEnumValueW(key.get(), index, name.data(), &length, nullptr, &type, data.data(), &size)) {
      return values;
    }
    values[narrow(name.data())] = {{"type", type},
                                   {"data", std::vector(data.begin(), data.begin() + size)}};
  }
}

Json write_value(const Json& request) {
  const std::vector<BYTE> data = request.at("data");
  check_status(RegSetKeyValueW(root_of(request), wide(request.at("path")).c_str(),
                               wide(request.at("name")).c_str(), request.at("type"), data.data(),
                               static_cast<DWORD>(data.size())),
               "Write value");
  return nullptr;
}

Json delete_from_registry(const Json& request) {
  const std::wstring path = wide(request.at("path"));
  const Json& name = request.at("name");
  return name.is_null() ? RegDeleteTreeW(root_of(request), path.c_str())
                        : RegDeleteKeyValueW(root_of(request), path.c_str(), wide(name).c_str());
}

HWND window_of(const Json& request) {
  return reinterpret_cast<HWND>(request.at("handle").get<std::uintptr_t>());
}

// Sends no message, so it also works on a window whose thread is busy.
Json describe(HWND window) {
  std::vector<wchar_t> className(256);
  std::vector<wchar_t> text(8192);
  GetClassNameW(window, className.data(), static_cast<int>(className.size()));
  InternalGetWindowText(window, text.data(), static_cast<int>(text.size()));
  RECT rect{};
  GetWindowRect(window, &rect);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return {{"handle", reinterpret_cast<std::uintptr_t>(window)},
          {"class_name", narrow(className.data())},
          {"text", narrow(text.data())},
          {"id", GetDlgCtrlID(window)},
          {"pid", pid},
          {"rect", {rect.left, rect.top, rect.right, rect.bottom}},
          {"style", static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE))},
          {"extended_style", static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE))},
          {"visible", IsWindowVisible(window) != FALSE},
          {"enabled", IsWindowEnabled(window) != FALSE},
          {"foreground", window == GetForegroundWindow()}};
}

// The descendants of a window, or the top-level windows for handle 0.
Json list_windows(const Json& request) {
  Json windows = Json::array();
  const auto add = [](HWND window, LPARAM list) -> BOOL {
    reinterpret_cast<Json*>(list)->push_back(describe(window));
    return TRUE;
  };
  if (const HWND parent = window_of(request)) {
    EnumChildWindows(parent, add, reinterpret_cast<LPARAM>(&windows));
  } else {
    EnumWindows(add, reinterpret_cast<LPARAM>(&windows));
  }
  return windows;
}

Json send_message(const Json& request) {
  const Json& parameter = request.at("lparam");
  const std::wstring text = parameter.is_string() ? wide(parameter) : L"";
  const LPARAM lparam =
      parameter.is_string() ? reinterpret_cast<LPARAM>(text.c_str()) : parameter.get<LPARAM>();
  DWORD_PTR result = 0;
  check(SendMessageTimeoutW(window_of(request), request.at("message"), request.at("wparam"), lparam,
                            SMTO_NORMAL, kMessageTimeoutMs, &result) != 0,
        "Send message");
  return static_cast<LRESULT>(result);
}

// What Windows tells a per-monitor aware window when its monitor's scale changes: WM_DPICHANGED
// with the new DPI and the rectangle it suggests, which lies in the window's own process. The
// suggestion keeps the window's corner and scales its size.
Json change_dpi(const Json& request) {
  const HWND window = window_of(request);
  const UINT dpi = request.at("dpi");
  const UINT previous = request.at("previous");
  RECT place{};
  DWORD process = 0;
  check(GetWindowRect(window, &place) && GetWindowThreadProcessId(window, &process) && dpi &&
            previous,
        "Window to scale");
  place.right = place.left + MulDiv(place.right - place.left, dpi, previous);
  place.bottom = place.top + MulDiv(place.bottom - place.top, dpi, previous);
  const pelmar::Handle owner(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process));
  check(static_cast<bool>(owner), "Open the window's process");
  void* suggested = VirtualAllocEx(owner.get(), nullptr, sizeof place, MEM_COMMIT, PAGE_READWRITE);
  check(suggested != nullptr, "Place the suggestion");
  SIZE_T written = 0;
  const bool placed = WriteProcessMemory(owner.get(), suggested, &place, sizeof place, &written);
  DWORD_PTR result = 0;
  const bool sent = placed && SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                                                  reinterpret_cast<LPARAM>(suggested), SMTO_NORMAL,
                                                  kMessageTimeoutMs, &result) != 0;
  VirtualFreeEx(owner.get(), suggested, 0, MEM_RELEASE);
  check(sent, "Send WM_DPICHANGED");
  return nullptr;
}

// For WM_GETTEXT, LB_GETTEXT and the like.
Json receive_text(const Json& request) {
  std::vector<wchar_t> text(65'536);
  DWORD_PTR result = 0;
  check(SendMessageTimeoutW(window_of(request), request.at("message"), request.at("wparam"),
                            reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL, kMessageTimeoutMs,
                            &result) != 0,
        "Read text");
  return narrow(text.data());
}

Json post_message(const Json& request) {
  return PostMessageW(window_of(request), request.at("message"), request.at("wparam"),
                      request.at("lparam"));
}

Json move_window(const Json& request) {
  const std::vector<int> box = request.at("box");
  return SetWindowPos(window_of(request), nullptr, box.at(0), box.at(1), box.at(2), box.at(3),
                      SWP_NOZORDER | SWP_NOACTIVATE);
}

Json activate(const Json& request) { return SetForegroundWindow(window_of(request)); }

Json focused_window(const Json&) {
  GUITHREADINFO info{.cbSize = sizeof info};
  if (!GetGUIThreadInfo(0, &info) || !info.hwndFocus) return nullptr;
  return describe(info.hwndFocus);
}

// The X window where Windows' keyboard input would go: that of the foreground window or, while it
// is hidden, of a window its thread shows, such as its menu. Null if there is none.
Json foreground_x_window(const Json&) {
  HWND window = GetForegroundWindow();
  if (!window) return nullptr;
  if (!IsWindowVisible(window)) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    window = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND shown, LPARAM found) {
          if (!IsWindowVisible(shown)) return TRUE;
          *reinterpret_cast<HWND*>(found) = shown;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&window));
    if (!window) return nullptr;
  }
  const auto x = reinterpret_cast<std::uintptr_t>(GetPropW(window, L"__wine_x11_whole_window"));
  return x ? Json(x) : Json(nullptr);
}

// The cursor that the screen shows; null while it is hidden.
Json cursor(const Json&) {
  CURSORINFO info{.cbSize = sizeof info};
  if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor) return nullptr;
  return reinterpret_cast<std::uintptr_t>(info.hCursor);
}

Json terminate_process(const Json& request) {
  const pelmar::Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, request.at("pid")));
  return process && TerminateProcess(process.get(), request.value("exit_code", 1u));
}

// The running processes, as [{pid, name, parent}].
Json list_processes(const Json&) {
  Json processes = Json::array();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    std::string name;
    for (const wchar_t* c = entry.szExeFile; *c; ++c)
      name += static_cast<char>(*c < 128 ? *c : '?');
    processes.push_back(
        {{"pid", entry.th32ProcessID}, {"name", name}, {"parent", entry.th32ParentProcessID}});
  }
  CloseHandle(snapshot);
  return processes;
}

// The system's handle table, as NtQuerySystemInformation gives it for its class 64. Windows
// declares it only in the driver kit.
struct HandleEntry {
  void* object;
  ULONG_PTR owner;
  ULONG_PTR value;
  ULONG access;
  USHORT creator_trace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
constexpr ULONG kExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// Counted in the system's table rather than by GetProcessHandleCount, which Wine answers with 0.
DWORD handles_of(DWORD pid) {
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  check(query != nullptr, "NtQuerySystemInformation");
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    check(status >= 0, "NtQuerySystemInformation");
    break;
  }
  HandleTable table;
  std::memcpy(&table, buffer.data(), offsetof(HandleTable, entries));
  DWORD handles = 0;
  for (ULONG_PTR index = 0; index < table.count; ++index) {
    HandleEntry entry;
    std::memcpy(&entry, buffer.data() + offsetof(HandleTable, entries) + index * sizeof entry,
                sizeof entry);
    handles += entry.owner == pid;
  }
  return handles;
}

// A process's basic information, as NtQueryInformationProcess gives it for its class 0, and the
// place of the GDI handle table in its process environment block. Windows declares them only in
// part.
struct BasicInformation {
  LONG exit_status;
  void* environment_block;
  ULONG_PTR affinity;
  LONG priority;
  ULONG_PTR pid;
  ULONG_PTR parent_pid;
};
constexpr std::size_t kGdiTableInEnvironmentBlock = 0xF8;
using QueryProcessInformation = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// An entry of the GDI handle table: its type is 0 while it is free.
struct GdiEntry {
  std::uint64_t object;
  ULONG owner;
  USHORT instance;
  UCHAR type;
  UCHAR flags;
  std::uint64_t user;
};
constexpr std::size_t kGdiEntries = 0x10000;

static_assert(sizeof(GdiEntry) == 24);

// GetGuiResources counts a process's GDI objects, but Wine answers it with 0; they are counted in
// the handle table that the process's environment block points to, which Wine keeps for each
// process. Null where it cannot be read.
Json gdi_objects_of(DWORD pid) {
  const pelmar::Handle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  const auto query = reinterpret_cast<QueryProcessInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  BasicInformation basic{};
  if (!process || !query || query(process.get(), 0, &basic, sizeof basic, nullptr) != 0) {
    return nullptr;
  }
  void* table = nullptr;
  const auto* place = static_cast<const std::byte*>(basic.environment_block);
  if (!ReadProcessMemory(process.get(), place + kGdiTableInEnvironmentBlock, &table, sizeof table,
                         nullptr) ||
      !table) {
    return nullptr;
  }
  std::vector<GdiEntry> entries(kGdiEntries);
  if (!ReadProcessMemory(process.get(), table, entries.data(), entries.size() * sizeof(GdiEntry),
                         nullptr)) {
    return nullptr;
  }
  return std::ranges::count_if(entries, [](const GdiEntry& entry) { return entry.type != 0; });
}

// What Windows counts for one process: its open handles, its threads and its GDI objects; null
// once it has ended.
Json process_metrics(const Json& request) {
  const DWORD pid = request.at("pid");
  const pelmar::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  if (!process || !GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) {
    return nullptr;
  }
  DWORD threads = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  check(snapshot != INVALID_HANDLE_VALUE, "CreateToolhelp32Snapshot");
  THREADENTRY32 entry{.dwSize = sizeof entry};
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    threads += entry.th32OwnerProcessID == pid;
  }
  CloseHandle(snapshot);
  return {{"handles", handles_of(pid)}, {"threads", threads}, {"gdi_objects", gdi_objects_of(pid)}};
}

// The process's committed memory as Windows sees it: [base, size, type] of each run of regions,
// type being "private", "mapped" or "image". Its private ones hold the program's heaps, stacks
// and VirtualAlloc blocks; what Wine's Linux side allocates lies outside all of them.
Json memory_regions(const Json& request) {
  const DWORD pid = request.at("pid");
  const pelmar::Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process) return nullptr;
  Json regions = Json::array();
  MEMORY_BASIC_INFORMATION region{};
  for (auto* address = static_cast<std::byte*>(nullptr);
       VirtualQueryEx(process.get(), address, &region, sizeof region) == sizeof region;
       address = static_cast<std::byte*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT) continue;
    const char* type = region.Type == MEM_IMAGE    ? "image"
                       : region.Type == MEM_MAPPED ? "mapped"
                                                   : "private";
    const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    if (!regions.empty() && regions.back()[2] == type &&
        regions.back()[0].get<std::uintptr_t>() + regions.back()[1].get<std::uintptr_t>() == base) {
      regions.back()[1] = regions.back()[1].get<std::uintptr_t>() + region.RegionSize;
    } else {
      regions.push_back({base, region.RegionSize, type});
    }
  }
  return regions;
}

HANDLE handle_of(const Json& request) {
  return reinterpret_cast<HANDLE>(request.at("handle").get<std::uintptr_t>());
}

// Processes from start_process inherit it. Handles live as long as the agent.
Json create_event(const Json& request) {
  SECURITY_ATTRIBUTES inherited{.nLength = sizeof inherited, .bInheritHandle = TRUE};
  return reinterpret_cast<std::uintptr_t>(
      CreateEventW(&inherited, request.at("manual").get<bool>(), FALSE, nullptr));
}

Json set_event(const Json& request) { return SetEvent(handle_of(request)); }

Json is_signalled(const Json& request) {
  return WaitForSingleObject(handle_of(request), 0) == WAIT_OBJECT_0;
}

Json start_process(const Json& request) {
  std::wstring command = wide(request.at("command"));
  STARTUPINFOW startup{.cb = sizeof startup};
  PROCESS_INFORMATION process{};
  check(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process),
        "Start process");
  CloseHandle(process.hThread);
  return {{"handle", reinterpret_cast<std::uintptr_t>(process.hProcess)},
          {"pid", process.dwProcessId}};
}

// All 32 bits of it; null while the process runs.
Json exit_code(const Json& request) {
  DWORD code = 0;
  if (is_signalled(request) == false) return nullptr;
  check(GetExitCodeProcess(handle_of(request), &code), "Read exit code");
  return code;
}

Json clipboard_text(const Json&) {
  if (!OpenClipboard(nullptr)) return nullptr;
  const HANDLE block = GetClipboardData(CF_UNICODETEXT);
  Json text;
  if (const auto* units = block ? static_cast<const wchar_t*>(GlobalLock(block)) : nullptr) {
    text = narrow(units);
    GlobalUnlock(block);
  }
  CloseClipboard();
  return text;
}

// Another program's copy: the clipboard then belongs to the agent.
Json set_clipboard_text(const Json& request) {
  const std::wstring text = wide(request.at("text"));
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool set = false;
  if (void* memory = block ? GlobalLock(block) : nullptr) {
    std::memcpy(memory, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(block);
    set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  }
  if (!set && block) GlobalFree(block);
  CloseClipboard();
  return set;
}

// The files of an Explorer copy (CF_HDROP) as paths; null without one.
Json clipboard_files(const Json&) {
  if (!OpenClipboard(nullptr)) return nullptr;
  const HANDLE block = GetClipboardData(CF_HDROP);
  Json paths;
  const auto* header = block ? static_cast<const std::uint8_t*>(GlobalLock(block)) : nullptr;
  if (header) {
    // DROPFILES: the offset of the list, a point, and two flags, the last one "wide".
    DWORD offset = 0;
    BOOL isWide = FALSE;
    std::memcpy(&offset, header, sizeof offset);
    std::memcpy(&isWide, header + 16, sizeof isWide);
    paths = Json::array();
    if (isWide && offset >= 20 && offset < GlobalSize(block)) {
      const auto* name = reinterpret_cast<const wchar_t*>(header + offset);
      while (*name) {
        const std::wstring path(name);
        paths.push_back(narrow(path));
        name += path.size() + 1;
      }
    }
    GlobalUnlock(block);
  }
  CloseClipboard();
  return paths;
}

// Another program's copy of files, as Explorer makes it.
Json set_clipboard_files(const Json& request) {
  std::wstring list;
  for (const Json& path : request.at("paths")) list += wide(path.get<std::string>()) + L'\0';
  list += L'\0';
  const std::size_t bytes = 20 + list.size() * sizeof(wchar_t);
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  bool set = false;
  if (auto* memory = block ? static_cast<std::uint8_t*>(GlobalLock(block)) : nullptr) {
    const DWORD offset = 20;
    const BOOL isWide = TRUE;
    std::memcpy(memory, &offset, sizeof offset);
    std::memcpy(memory + 16, &isWide, sizeof isWide);
    // The list ends in two nulls, both of which it carries.
    std::memcpy(memory + offset, list.c_str(), bytes - offset);
    GlobalUnlock(block);
    set = SetClipboardData(CF_HDROP, block) != nullptr;
  }
  if (!set && block) GlobalFree(block);
  CloseClipboard();
  return set;
}

const rig::Operations kOperations = {
    {"create_event", create_event},
    {"set_event", set_event},
    {"is_signalled", is_signalled},
    {"start_process", start_process},
    {"exit_code", exit_code},
    {"clipboard_text", clipboard_text},
    {"set_clipboard_text", set_clipboard_text},
    {"clipboard_files", clipboard_files},
    {"set_clipboard_files", set_clipboard_files},
    {"read_key", read_key},
    {"write_value", write_value},
    {"delete_from_registry", delete_from_registry},
    {"list_windows", list_windows},
    {"send_message", send_message},
    {"change_dpi", change_dpi},
    {"receive_text", receive_text},
    {"post_message", post_message},
    {"move_window", move_window},
    {"activate", activate},
    {"focused_window", focused_window},
    {"foreground_x_window", foreground_x_window},
    {"cursor", cursor},
    {"terminate_process", terminate_process},
    {"list_processes", list_processes},
    {"process_metrics", process_metrics},
    {"memory_regions", memory_regions},
};

}  // namespace

int main() {
  // Rectangles are wanted in the screen's own pixels.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  rig::serve(kOperations);
}
