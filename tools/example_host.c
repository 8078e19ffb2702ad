/* A minimal host of BrevanixDLL: open the amplifier, describe it, record two
   seconds, stop. Build: link with BrevanixDLL.lib (Windows) or
   -lBrevanixDLL (Linux); put BrevanixDLL.dll and Corvanta_SDK.dll beside
   the program. */
#include <stdio.h>

#include "BrevanixDLL.h"

#if defined(_WIN32)
#include <windows.h>
#define sleep_ms(ms) Sleep(ms)
#else
#include <time.h>
static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}
#endif

/* Written only by the callback, on the library's worker thread; read by the
   main thread only after StopGenericDevice has ended that thread. */
static unsigned long frames;
static float last[BRX_MAX_CHANNELS];

/* Copy and return: no file or screen work here, no Stop or Init. The array
   is the library's and is only valid during the call. */
static void BRX_CALL on_data(int32_t frameCount, int32_t channelCount, float *values) {
  int32_t i;
  (void)frameCount; /* always 1 */
  for (i = 0; i < channelCount && i < BRX_MAX_CHANNELS; ++i) last[i] = values[i];
  ++frames;
}

int main(void) {
  DeviceInfo device;
  ChannelInfo channel;
  uint32_t rate = 500;
  uint32_t i;
  int32_t rc;

  if (GetInterfaceVersion() != BRX_INTERFACE_VERSION) {
    fprintf(stderr, "unexpected interface version %d\n", (int)GetInterfaceVersion());
    return 1;
  }
  rc = InitGenericDevice(on_data, BRX_SEARCH_ANY, 0); /* 0: any serial number */
  if (rc != BRX_STATUS_OK) {
    fprintf(stderr, "InitGenericDevice failed: %d (see LogFile_Dbg.txt)\n", (int)rc);
    return 1;
  }
  GetDeviceInfo(&device);
  printf("%.40s, serial %.40s, %.40s, %u channels\n", device.name, device.serialNumber, device.connection,
         (unsigned)device.channelCount);
  for (i = 0; i < device.channelCount && i < BRX_MAX_CHANNELS; ++i) {
    if (GetChannelInfo((int32_t)i, &channel)) printf("  %2u %-16.40s type %d\n", (unsigned)i, channel.name, (int)channel.type);
  }

  rc = StartGenericDevice(&rate); /* in: Hz asked for; out: Hz set */
  if (rc != BRX_STATUS_OK) {
    fprintf(stderr, "StartGenericDevice failed: %d\n", (int)rc);
    return 1;
  }
  sleep_ms(2000);
  rc = StopGenericDevice();
  if (rc != BRX_STATUS_OK) fprintf(stderr, "StopGenericDevice: %d\n", (int)rc);

  /* The worker thread has ended: frames and last are safe to read. */
  printf("%lu frames at %u Hz; last frame:", frames, (unsigned)rate);
  for (i = 0; i < device.channelCount && i < BRX_MAX_CHANNELS; ++i) printf(" %g", last[i]);
  printf("\n");
  return 0;
}
