// Process attach and detach. The C runtime has constructed the static objects
// before DllMain sees the attach, and destroys them after it returns from the
// detach, so the application object's start and end bracket the library's life.
#include <windows.h>

#include "host/CBrevanixDLLApp.h"

extern CBrevanixDLLApp theApp;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return theApp.InitInstance() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) theApp.ExitInstance();
  return TRUE;
}
