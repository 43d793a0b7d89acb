// The least that a Win32 program with a window can be, for benchmarks to compare with.
#include <windows.h>

int main() {
  // The colour of the application's sidebar, so that one check sees either window painted.
  const WNDCLASSW windowClass{.lpfnWndProc = DefWindowProcW,
                              .hbrBackground = CreateSolidBrush(RGB(237, 239, 243)),
                              .lpszClassName = L"Empty"};
  RegisterClassW(&windowClass);
  CreateWindowExW(0, L"Empty", L"Empty", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 960, 680, nullptr,
                  nullptr, nullptr, nullptr);
  for (MSG message{}; GetMessageW(&message, nullptr, 0, 0) > 0;) DispatchMessageW(&message);
}
