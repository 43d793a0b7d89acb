// What a restarted Explorer does to the notification area: its new taskbar knows none of the
// programs' icons, and it tells every top-level window with the "TaskbarCreated" message. Takes
// the handle of a window whose icon 1 is shown, and prints whether the icon was gone in between
// and whether it is back afterwards.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(argv[1])));
  NOTIFYICONDATAW icon{.cbSize = sizeof(icon), .hWnd = window, .uID = 1};
  if (!Shell_NotifyIconW(NIM_DELETE, &icon)) return 3;
  // A change of nothing succeeds only for an icon that the taskbar has.
  const bool gone = !Shell_NotifyIconW(NIM_MODIFY, &icon);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 5000, &answer);
  const bool back = Shell_NotifyIconW(NIM_MODIFY, &icon);
  std::printf("%s %s\n", gone ? "gone" : "kept", back ? "back" : "missing");
  return 0;
}
