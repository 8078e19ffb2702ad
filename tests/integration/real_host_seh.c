/* A plain C host whose callback raises a structured exception, as a host
   built with another compiler may let one escape (an access violation, or its
   own exceptions). Prints one line per step; "survived" only if the process
   outlived the exception.

     brx_real_host_seh LIBRARY */
#include <stdio.h>
#include <windows.h>

#include "BrevanixDLL.h"

static volatile LONG g_armed = 0;
static volatile LONG g_callbacks = 0;

static void BRX_CALL Raising(int32_t frameCount, int32_t channelCount, float *values) {
  (void)frameCount;
  (void)channelCount;
  (void)values;
  if (!g_armed) return;
  InterlockedIncrement(&g_callbacks);
  RaiseException(0xE0425258u, 0, 0, NULL);
}

int main(int argc, char **argv) {
  HMODULE library;
  PFN_InitGenericDevice init;
  PFN_StartGenericDevice start;
  PFN_StopGenericDevice stop;
  uint32_t rate = 500;
  int i;
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  library = LoadLibraryA(argv[1]);
  if (library == NULL) return 3;
  init = (PFN_InitGenericDevice)(void *)GetProcAddress(library, "InitGenericDevice");
  start = (PFN_StartGenericDevice)(void *)GetProcAddress(library, "StartGenericDevice");
  stop = (PFN_StopGenericDevice)(void *)GetProcAddress(library, "StopGenericDevice");
  if (init == NULL || start == NULL || stop == NULL) return 3;
  printf("init\t%d\n", (int)init(Raising, BRX_SEARCH_USB, 0));
  printf("start\t%d\n", (int)start(&rate));
  InterlockedExchange(&g_armed, 1);
  for (i = 0; i < 300 && g_callbacks == 0; ++i) Sleep(10);
  /* Far longer than the end of a process takes, also under load. */
  Sleep(20000);
  printf("survived\tcallbacks=%ld\n", (long)g_callbacks);
  printf("stop\t%d\n", (int)stop());
  return 0;
}
