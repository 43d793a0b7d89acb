// A DLL that lies beside a program under the name of one that the program imports. Its .def file
// forwards every export to Wine's own copy; all it adds is that the stand-in gets loaded.
#include <windows.h>

extern "C" __declspec(dllimport) void install_stand_in();

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) install_stand_in();
  return TRUE;
}
