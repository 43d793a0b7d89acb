// Another program's window, which covers the screen and notes the input that reaches it. Its
// pointer is the cross, which is not the arrow that a viewer shows beside the host's picture.
#include <windows.h>

#include <windowsx.h>

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/unicode.h"
#include "rig/windows/agent/serve.h"

using namespace pelmar;

namespace {

std::mutex mutex;
Json events = Json::array();
std::wstring typed;

const std::map<UINT, const char*> kPointerEvents = {
    {WM_MOUSEMOVE, "move"},         {WM_LBUTTONDOWN, "left down"}, {WM_LBUTTONUP, "left up"},
    {WM_RBUTTONDOWN, "right down"}, {WM_RBUTTONUP, "right up"},    {WM_MBUTTONDOWN, "middle down"},
    {WM_MBUTTONUP, "middle up"},
};

LRESULT CALLBACK observe(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::unique_lock lock(mutex);
  if (const auto found = kPointerEvents.find(message); found != kPointerEvents.end()) {
    events.push_back({found->second, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
  } else if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
    events.push_back(
        {message == WM_MOUSEWHEEL ? "wheel" : "side wheel", GET_WHEEL_DELTA_WPARAM(wparam)});
  } else if ((message == WM_KEYDOWN || message == WM_KEYUP) && wparam != VK_PACKET) {
    events.push_back({message == WM_KEYDOWN ? "key down" : "key up", wparam});
  } else if (message == WM_CHAR) {
    typed += static_cast<wchar_t>(wparam);
  } else {
    lock.unlock();
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return 0;
}

void show_window(std::promise<void>& shown) {
  const WNDCLASSW type{.lpfnWndProc = observe,
                       .hCursor = LoadCursorW(nullptr, IDC_CROSS),
                       .lpszClassName = L"InputWitness"};
  RegisterClassW(&type);
  SetForegroundWindow(CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"", WS_POPUP | WS_VISIBLE,
                                      0, 0, GetSystemMetrics(SM_CXSCREEN),
                                      GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, nullptr,
                                      nullptr));
  shown.set_value();
  for (MSG message; GetMessageW(&message, nullptr, 0, 0) > 0; DispatchMessageW(&message))
    TranslateMessage(&message);
}

}  // namespace

int main() {
  std::promise<void> shown;
  std::thread(show_window, std::ref(shown)).detach();
  shown.get_future().wait();
  rig::serve({{"seen",
               [](const Json&) -> Json {
                 const std::scoped_lock lock(mutex);
                 return {{"events", events}, {"text", wide_to_utf8(typed)}};
               }},
              // The pointer's handle, which is this process's own.
              {"cursor", [](const Json&) -> Json {
                 return reinterpret_cast<std::uintptr_t>(LoadCursorW(nullptr, IDC_CROSS));
               }}});
  ExitProcess(0);
}
