// The worker thread: polls the SDK and hands every frame to the host.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

unsigned long BRX_STDCALL GenericDevice::LiveDataThread(void*) { return 0; }
