// Process attach and detach. The C runtime has constructed the static objects
// before DllMain sees the attach, and destroys them after it returns from the
// detach, so the application object's start and end bracket the library's life.
#include <windows.h>

#include "device/GenericDevice.h"
#include "host/CBrevanixDLLApp.h"

extern CBrevanixDLLApp theApp;
extern GenericDevice theDevice;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) return theApp.InitInstance() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) {
    // A non-null `reserved` means the process is ending: the system has already
    // killed every other thread wherever it stood, perhaps holding the log's
    // lock or inside the SDK. The static destructors that run after this
    // return may then wait for nothing.
    if (reserved != nullptr) theDevice.AbandonAtProcessEnd();
    theApp.ExitInstance();
  }
  return TRUE;
}
